// test_sem_trust.cpp - the publisher files: their lines, and how files of
// several directories hide one another.

#include "fd.h"
#include "sem_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string leafOf(const char* name)
{
    SemLeaf leaf;
    EXPECT_EQ(semLeafOf(name, leaf), NO_ERROR);
    return leaf;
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
        SemUser user;
        bool named = publisherIn(c.text, leafOf(c.name).c_str(), user);
        EXPECT_EQ(named, c.user != nullptr) << c.text;
        if (named && c.user != nullptr) {
            EXPECT_STREQ(user, c.user) << c.text;
        }
    }
}

// A change of a publisher file or directory, and the uid named after it
// (-1: none).
struct Change {
    const char* what;
    void (*make)(const fs::path& base);
    long publisher;
};

class PublisherDirs : public ::testing::Test {
protected:
    void SetUp() override
    {
        base = fs::temp_directory_path() /
               ("publishers." + std::to_string(getpid()));
        for (const char* d : {"etc", "usr"})
            fs::create_directories(base / d);
        etc = (base / "etc").string();
        usr = (base / "usr").string();
        semSetTestDirs(nullptr, {etc.c_str(), usr.c_str()});
    }
    void TearDown() override
    {
        semSetTestDirs(nullptr, {});
        fs::remove_all(base);
    }
    void write(const char* dir, const char* file, const std::string& text)
    {
        std::ofstream(base / dir / file) << text;
    }
    void expectSeen(std::initializer_list<Change> changes);
    // The uid named for \sem32\line, or -1.
    long publisher()
    {
        SemPath path;
        EXPECT_EQ(semPathOf("\\sem32\\line", path), NO_ERROR);
        return path.published ? static_cast<long>(path.publisher) : -1;
    }

    fs::path base;
    std::string etc; // kept by the layer until TearDown
    std::string usr;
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

// Until the kernel's coarse clock, which stamps files, has left the tick
// of path's last change.
void pastTheTickOf(const fs::path& path)
{
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    for (timespec now = {};
         now.tv_sec < st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec &&
                                            now.tv_nsec <= st.st_ctim.tv_nsec);)
        ASSERT_EQ(clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
}

// An answer kept from an earlier read follows every change of what it was
// read from: a file rewritten in place at the same size, a file removed.
TEST_F(PublisherDirs, KeptAnswerFollowsTheFiles)
{
    fs::path file = base / "usr" / "line.conf";
    write("usr", "line.conf", "\\sem32\\line 33\n");
    pastTheTickOf(file);
    pastTheTickOf(base / "usr");
    EXPECT_EQ(publisher(), 33);
    EXPECT_EQ(publisher(), 33);
    write("usr", "line.conf", "\\sem32\\line 34\n");
    EXPECT_EQ(publisher(), 34) << "rewritten in place";
    pastTheTickOf(file);
    EXPECT_EQ(publisher(), 34);
    fs::remove(file);
    EXPECT_EQ(publisher(), -1) << "removed";
}

// Each change is seen at the next call after the answer was kept: names,
// content, mode and owner, of a file or of its directory.
void PublisherDirs::expectSeen(std::initializer_list<Change> changes)
{
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        write("usr", "line.conf", "\\sem32\\line 33\n");
        for (const char* p : {"etc", "usr", "usr/line.conf"})
            pastTheTickOf(base / p);
        EXPECT_EQ(publisher(), 33);
        EXPECT_EQ(publisher(), 33);
        c.make(base);
        EXPECT_EQ(publisher(), c.publisher);
        for (const char* d : {"etc", "usr"}) {
            fs::remove_all(base / d);
            fs::create_directory(base / d);
        }
    }
}

TEST_F(PublisherDirs, KeptAnswerSeesEveryChange)
{
    expectSeen({
        {"replaced by a rename",
         [](const fs::path& b) {
             std::ofstream(b / "usr" / "new") << "\\sem32\\line 35\n";
             fs::rename(b / "usr" / "new", b / "usr" / "line.conf");
         },
         35},
        {"an earlier file added",
         [](const fs::path& b) {
             std::ofstream(b / "usr" / "a.conf") << "\\sem32\\line 36\n";
         },
         36},
        {"masked from the earlier directory",
         [](const fs::path& b) {
             fs::create_symlink("/dev/null", b / "etc" / "line.conf");
         },
         -1},
        {"made writable by others",
         [](const fs::path& b) {
             chmod((b / "usr" / "line.conf").c_str(), 0666);
         },
         -1},
        {"its directory made writable by others",
         [](const fs::path& b) { chmod((b / "usr").c_str(), 0777); }, -1},
    });
}

TEST_F(PublisherDirs, KeptAnswerSeesANewOwner)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root gives a file to another user";
    expectSeen({
        {"the file given to another user",
         [](const fs::path& b) {
             EXPECT_EQ(chown((b / "usr" / "line.conf").c_str(), 65533, 65533),
                       0);
         },
         -1},
        {"its directory given to another user",
         [](const fs::path& b) {
             EXPECT_EQ(chown((b / "usr").c_str(), 65533, 65533), 0);
         },
         -1},
    });
}

// An answer kept needs no descriptor: it is not read again.
TEST_F(PublisherDirs, KeptAnswerIsNotReadAgain)
{
    write("usr", "line.conf", "\\sem32\\line 33\n");
    for (const char* p : {"etc", "usr", "usr/line.conf"})
        pastTheTickOf(base / p);
    EXPECT_EQ(publisher(), 33);
    // Above the standard ones, which may be closed.
    int lowest = aboveStandard(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(lowest, 3);
    close(lowest);
    rlimit saved, none;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    SemPath path;
    APIRET rc = semPathOf("\\sem32\\line", path);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(rc, NO_ERROR);
    EXPECT_TRUE(path.published);
    EXPECT_EQ(path.publisher, 33u);
}

// Changed in the tick of the clock that is still running, and again in
// that tick, at the same size: the second content counts.  Only a kernel
// that stamps files by the tick, not finer, makes the two ctimes equal.
TEST_F(PublisherDirs, ChangeInTheSameTickIsNotMissed)
{
    for (int round = 0; round < 20; round++) {
        write("usr", "line.conf", "\\sem32\\line 33\n");
        EXPECT_EQ(publisher(), 33) << "round " << round;
        write("usr", "line.conf", "\\sem32\\line 34\n");
        EXPECT_EQ(publisher(), 34) << "round " << round;
    }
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

void put(const fs::path& file, const std::string& text)
{
    std::ofstream(file, std::ios::binary) << text;
}

// Files a careless admin or another user may leave: never a hang, never
// wider trust, one line naming the file, and the other files believed.
TEST_F(PublisherDirs, BadFilesAreSaidAndIgnored)
{
    // The capture stands in for a standard error, which a run may lack.
    if (fcntl(2, F_GETFD) < 0) {
        ASSERT_EQ(open("/dev/null", O_WRONLY), 2);
    }
    struct Case {
        const char* what;
        void (*make)(const fs::path& file);
        long publisher; // with "\sem32\line 40" in a later file
        bool said;
    };
    const Case cases[] = {
        {"longer than 64 KiB, cut inside a number",
         [](const fs::path& f) {
             std::string pad(SEM_PUBLISHERS_MAX - 14, '#');
             put(f, "#" + pad.substr(1) + "\n\\sem32\\line 9951\n");
         },
         40, true},
        {"a NUL in the line",
         [](const fs::path& f) {
             put(f, std::string("\\sem32\\line 3\0 3\n", 17));
         },
         40, true},
        {"CRLF endings",
         [](const fs::path& f) { put(f, "\\sem32\\line 35\r\n"); }, 35, false},
        {"the name twice",
         [](const fs::path& f) {
             put(f, "\\sem32\\line 36\n\\sem32\\line 37\n");
         },
         36, true},
        {"an unknown user",
         [](const fs::path& f) { put(f, "\\sem32\\line no-such-user-x\n"); },
         -1, true},
        {"a FIFO", [](const fs::path& f) { mkfifo(f.c_str(), 0644); }, 40,
         true},
        {"a directory", [](const fs::path& f) { fs::create_directory(f); }, 40,
         true},
        {"writable by others",
         [](const fs::path& f) {
             put(f, "\\sem32\\line 41\n");
             chmod(f.c_str(), 0666);
         },
         40, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path file = base / "usr" / ("0" + std::to_string(n++) + "-a.conf");
        c.make(file);
        write("usr", "50-later.conf", "\\sem32\\line 40\n");
        testing::internal::CaptureStderr();
        long got = publisher();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.publisher);
        if (c.said)
            EXPECT_NE(err.find(file.string() + ": "), std::string::npos) << err;
        else
            EXPECT_EQ(err, "");
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), c.said ? 1 : 0)
            << err;
        fs::remove_all(file);
    }
}

// A directory that another user may write is ignored whole.
TEST_F(PublisherDirs, DirectoryOthersMayWriteIsIgnored)
{
    write("usr", "line.conf", "\\sem32\\line 33\n");
    ASSERT_EQ(chmod((base / "usr").c_str(), 0777), 0);
    EXPECT_EQ(publisher(), -1);
}

} // namespace
