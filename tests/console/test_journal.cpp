// Journal lines on the stream systemd names in JOURNAL_STREAM, today's
// text-mode bytes on every other stream, through the real DosWrite.

#include "support/process.h"

#include <console.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Text {
    std::vector<const char*> pieces; // one insertion each
    std::string journal;
    std::string text;
};

// The program's own texts and the edges of the padding rule.
const Text TEXTS[] = {
    {{"Line is ", "occupied (DCD ON)                                \r"},
     "Line is occupied (DCD ON)\n",
     "Line is occupied (DCD ON)                                \r"},
    {{"Line is ", "free (dcd off)                                   \r"},
     "Line is free (dcd off)\n",
     "Line is free (dcd off)                                   \r"},
    {{"Checking busy -> free transition...\r"},
     "Checking busy -> free transition...\n",
     "Checking busy -> free transition...\r"},
    {{"DosResetEventSem error: ", "6", "\n"},
     "DosResetEventSem error: 6\n",
     "DosResetEventSem error: 6\r\n"},
    {{"Can't open ", "/dev/ttyS9", ", exiting\n"},
     "Can't open /dev/ttyS9, exiting\n",
     "Can't open /dev/ttyS9, exiting\r\n"},
    {{"a  b", " ", " c   \r", "d\n"}, "a  b  c\nd\n", "a  b  c   \rd\r\n"},
    {{"tail   \n", "   \r"}, "tail\n\n", "tail   \r\n   \r"},
};

// A buffer smaller than the texts, so that padding spans writes.
constexpr size_t SMALL_BUFFER = 16;

std::string streamId(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return "fstat failed";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Everything written to the other end so far (the writer stays open).
std::string drain(int fd)
{
    std::string got;
    char chunk[512];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        got.append(chunk, static_cast<size_t>(n));
    EXPECT_TRUE(n == 0 || errno == EAGAIN) << "read: " << errno;
    return got;
}

// A stream under test: fds[0] is written by the console, fds[1] read back.
struct Stream {
    const char* kind;
    int fds[2] = {-1, -1};

    explicit Stream(const char* kind) : kind(kind)
    {
        std::string k = kind;
        int rc = -1;
        if (k == "socket") {
            rc = socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds);
        } else if (k == "pipe") {
            int p[2];
            rc = pipe2(p, O_NONBLOCK);
            fds[0] = rc == 0 ? p[1] : -1;
            fds[1] = rc == 0 ? p[0] : -1;
        } else {
            char path[] = "/tmp/test_journal.XXXXXX";
            fds[0] = mkstemp(path);
            fds[1] = fds[0] < 0 ? -1 : open(path, O_RDONLY);
            rc = fds[1] < 0 ? -1 : unlink(path);
        }
        EXPECT_EQ(rc, 0) << kind << ": " << errno;
    }
    ~Stream()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Writes the pieces as the program does, through a fresh stream on
    // handle 1 (the layer writes only to the standard handles and its
    // devices), then flushes.
    std::string through(const Text& t)
    {
        int saved = dup(1);
        EXPECT_GE(saved, 0);
        EXPECT_EQ(dup2(fds[0], 1), 1);
        char buf[SMALL_BUFFER];
        Console con(1, buf, sizeof buf, false, nullptr);
        for (const char* piece : t.pieces)
            con << piece;
        con.flush();
        EXPECT_EQ(dup2(saved, 1), 1);
        close(saved);
        return drain(fds[1]);
    }
};

struct JournalTest : testing::Test {
    void TearDown() override { unsetenv("JOURNAL_STREAM"); }
};

TEST_F(JournalTest, TheJournalsStreamGetsOneLinePerText)
{
    Stream journal("socket");
    setenv("JOURNAL_STREAM", streamId(journal.fds[0]).c_str(), 1);
    for (const Text& t : TEXTS)
        EXPECT_EQ(journal.through(t), t.journal) << t.text;
}

TEST_F(JournalTest, OtherStreamsKeepTodaysBytes)
{
    Stream journal("socket");
    for (const char* kind : {"pipe", "file"}) {
        Stream other(kind);
        // The variable names another stream, as in a child of a service.
        setenv("JOURNAL_STREAM", streamId(journal.fds[0]).c_str(), 1);
        for (const Text& t : TEXTS)
            EXPECT_EQ(other.through(t), t.text) << kind << ": " << t.text;
        unsetenv("JOURNAL_STREAM");
        for (const Text& t : TEXTS)
            EXPECT_EQ(other.through(t), t.text) << kind << ", unset";
    }
}

TEST_F(JournalTest, OnlyTheSocketsExactIdMeansTheJournal)
{
    Stream journal("socket");
    std::string id = streamId(journal.fds[0]);
    std::string dev = id.substr(0, id.find(':'));
    std::string ino = id.substr(id.find(':') + 1);
    const std::string wrong[] = {
        "",
        dev,
        dev + ":",
        ":" + ino,
        dev + ":" + ino + "0",
        dev + ":" + ino + " ",
        " " + id,
        dev + ":" + std::to_string(std::stoull(ino) + 1),
        "1" + dev + ":" + ino,
        dev + ";" + ino,
    };
    const Text& status = TEXTS[0];
    for (const std::string& value : wrong) {
        setenv("JOURNAL_STREAM", value.c_str(), 1);
        EXPECT_EQ(journal.through(status), status.text) << "'" << value << "'";
    }
}

struct TrackerRun {
    support::Outcome outcome;
    std::string output;
};

// Runs the program with both handles on one stream, blocking, as systemd
// connects a service, and JOURNAL_STREAM set to journalId.
TrackerRun runTracker(Stream& s, const std::vector<const char*>& args,
                      const std::string& journalId)
{
    int fl = fcntl(s.fds[0], F_GETFL);
    EXPECT_TRUE(fl >= 0 && fcntl(s.fds[0], F_SETFL, fl & ~O_NONBLOCK) == 0);
    std::vector<std::string> argv{DCD_TRACKER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    support::Result r = support::run(
        {argv, {"JOURNAL_STREAM=" + journalId}, {}}, {s.fds[0], s.fds[0]});
    return {r.outcome, drain(s.fds[1])};
}

TEST_F(JournalTest, TheProgramFindsTheJournalByItself)
{
    struct Case {
        std::vector<const char*> args;
        int exitStatus;
        std::string journal;
    } cases[] = {
        {{}, 1, "Com port name must be given at command line\n"},
        {{"/nonexistent/ttyS9"}, 2, "Can't open /nonexistent/ttyS9, exiting\n"},
    };
    Stream journal("socket");
    std::string journalId = streamId(journal.fds[0]);
    for (const Case& c : cases) {
        for (const char* kind : {"socket", "pipe"}) {
            Stream s(kind);
            bool toJournal = std::string(kind) == "socket";
            std::string want = c.journal;
            if (!toJournal)
                want.insert(want.size() - 1, "\r");
            TrackerRun r = runTracker(
                s, c.args, toJournal ? streamId(s.fds[0]) : journalId);
            EXPECT_EQ(r.outcome, support::Outcome::exited(c.exitStatus))
                << kind;
            EXPECT_EQ(r.output, want) << kind;
        }
    }
}

} // namespace
