// Text mode, buffering and write boundaries of the console streams.

#include <console.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Write {
    HFILE handle;
    std::string bytes;
    bool operator==(const Write&) const = default;
};

std::vector<Write> writes;
APIRET writeResult = NO_ERROR;

struct ConsoleTest : testing::Test {
    void SetUp() override
    {
        conOut.flush();
        writes.clear();
        writeResult = NO_ERROR;
    }
};

TEST_F(ConsoleTest, TextModeTranslatesOnlyNewlines)
{
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"abc", "abc"},
        {"\n", "\r\n"},
        {"a\nb\n\n", "a\r\nb\r\n\r\n"},
        {"status\r", "status\r"},
        {"\r\n", "\r\r\n"},
        {"\x01\x7f\xff\t", "\x01\x7f\xff\t"},
    };
    for (const Case& c : cases) {
        writes.clear();
        conErr << c.in;
        ASSERT_EQ(writes.size(), 1u) << c.in;
        EXPECT_EQ(writes[0], (Write{2, c.out}));
    }
}

TEST_F(ConsoleTest, NumbersAreUnsignedDecimal)
{
    struct Case {
        unsigned int n;
        const char* text;
    } cases[] = {{0, "0"}, {6, "6"}, {300, "300"}, {4294967295u, "4294967295"}};
    for (const Case& c : cases) {
        writes.clear();
        conErr << c.n;
        EXPECT_EQ(writes, (std::vector<Write>{{2, c.text}}));
    }
}

TEST_F(ConsoleTest, OutputWaitsForFlushOrAFullBuffer)
{
    conOut << "Line is "
           << "free\r";
    EXPECT_TRUE(writes.empty());
    conOut.flush();
    EXPECT_EQ(writes, (std::vector<Write>{{1, "Line is free\r"}}));
    conOut.flush();
    EXPECT_EQ(writes.size(), 1u) << "empty flush wrote";

    writes.clear();
    std::string full(1023, 'x');
    conOut << full.c_str() << "\n"; // CR fills the buffer, LF follows
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], (Write{1, full + "\r"}));
    conOut.flush();
    EXPECT_EQ(writes[1], (Write{1, "\n"}));
}

TEST_F(ConsoleTest, ErrorWritesEachInsertionAfterPendingOutput)
{
    conOut << "pending";
    conErr << "Can't open "
           << "/dev/ttyS9"
           << ", exiting\n";
    EXPECT_EQ(writes, (std::vector<Write>{{1, "pending"},
                                          {2, "Can't open "},
                                          {2, "/dev/ttyS9"},
                                          {2, ", exiting\r\n"}}));
}

TEST_F(ConsoleTest, RefusedWritesAreDroppedAndOutputGoesOn)
{
    writeResult = ERROR_BROKEN_PIPE;
    conOut << "lost\r";
    conOut.flush();
    writeResult = NO_ERROR;
    conOut << "next\r";
    conOut.flush();
    EXPECT_EQ(writes, (std::vector<Write>{{1, "lost\r"}, {1, "next\r"}}));
}

} // namespace

APIRET DosWrite(HFILE hFile, const VOID* pBuffer, ULONG cbWrite,
                PULONG pcbActual)
{
    writes.push_back(
        {hFile, std::string(static_cast<const char*>(pBuffer), cbWrite)});
    *pcbActual = writeResult == NO_ERROR ? cbWrite : 0;
    return writeResult;
}
