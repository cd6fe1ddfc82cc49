// test_sem_trust.cpp - the publisher files: their lines, and how files of
// several directories hide one another.

#include "sem_name.h"
#include "sem_trust.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string leafOf(const char* name)
{
    SemLeaf leaf;
    EXPECT_EQ(semLeafOf(name, leaf), NO_ERROR);
    return leaf.text;
}

TEST(SemPublishers, LinesOfAFile)
{
    struct Case {
        const char* text;
        const char* name;
        const char* user; // nullptr: none named
    };
    const Case cases[] = {
        {"\\sem32\\line dialer\n", "\\sem32\\line", "dialer"},
        {"\\SEM32\\Line\t uucp\r\n", "\\sem32\\line", "uucp"},
        {"# \\sem32\\line root\n\\sem32\\line 33", "\\sem32\\line", "33"},
        {"\\sem32\\other dialer\n", "\\sem32\\line", nullptr},
        {"\\sem32\\line a b\n\\sem32\\line c\n", "\\sem32\\line", "c"},
        {"\\sem32\\line first\n\\sem32\\line second\n", "\\sem32\\line",
         "first"},
        {"\\sem32\\line\n", "\\sem32\\line", nullptr},
        {"  \n\n\\sem32\\line   spaced  \n", "\\sem32\\line", "spaced"},
        {"sem32\\line dialer\n", "\\sem32\\line", nullptr},
        {"", "\\sem32\\line", nullptr},
    };
    for (const Case& c : cases) {
        std::string user;
        bool named = publisherIn(c.text, leafOf(c.name).c_str(), user);
        EXPECT_EQ(named, c.user != nullptr) << c.text;
        if (named && c.user != nullptr) {
            EXPECT_EQ(user, c.user) << c.text;
        }
    }
}

class PublisherDirs : public ::testing::Test {
protected:
    void SetUp() override
    {
        base = fs::temp_directory_path() /
               ("publishers." + std::to_string(getpid()));
        for (const char* d : {"etc", "usr"})
            fs::create_directories(base / d);
        semSetPublisherDirs({(base / "etc").string(), (base / "usr").string()});
    }
    void TearDown() override
    {
        semSetPublisherDirs({});
        fs::remove_all(base);
    }
    void write(const char* dir, const char* file, const std::string& text)
    {
        std::ofstream(base / dir / file) << text;
    }
    // The uid named for \sem32\line, or -1.
    long publisher()
    {
        uid_t uid;
        std::string user;
        return semPublisherOf(leafOf("\\sem32\\line").c_str(), uid, user)
                   ? static_cast<long>(uid)
                   : -1;
    }

    fs::path base;
};

TEST_F(PublisherDirs, EarlierDirectoryHidesTheSameFileName)
{
    write("usr", "line.conf", "\\sem32\\line 33\n");
    EXPECT_EQ(publisher(), 33);
    write("etc", "line.conf", "\\sem32\\line 34\n");
    EXPECT_EQ(publisher(), 34);
    fs::remove(base / "etc" / "line.conf");
    fs::create_symlink("/dev/null", base / "etc" / "line.conf");
    EXPECT_EQ(publisher(), -1) << "masked";
}

TEST_F(PublisherDirs, FilesCountInTheOrderOfTheirNames)
{
    write("usr", "20-late.conf", "\\sem32\\line 20\n");
    write("etc", "30-later.conf", "\\sem32\\line 30\n");
    write("usr", "10-early.conf", "\\sem32\\line 10\n");
    write("usr", "05-other.txt", "\\sem32\\line 5\n");
    EXPECT_EQ(publisher(), 10);
}

TEST_F(PublisherDirs, UsersByNameAndUnknownOnes)
{
    write("usr", "a.conf", "\\sem32\\line root\n");
    EXPECT_EQ(publisher(), 0);
    write("usr", "a.conf", "\\sem32\\line no-such-user-here\n");
    EXPECT_EQ(publisher(), -1);
    write("usr", "a.conf", "\\sem32\\line 4294967295\n");
    EXPECT_EQ(publisher(), -1);
}

} // namespace
