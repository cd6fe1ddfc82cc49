// test_evsem_tool.cpp - the evsem command, run as a child process on
// semaphores this process creates and posts.

#include "support/child.h"
#include "support/private_shm.h"
#include "support/process.h"
#include "support/reachable_copy.h"
#include "support/sem_children.h"
#include "support/shm_name.h"
#include "support/user.h"

#include <doscalls.h>
#include <lxevsem.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

support::Command evsemCommand(const std::vector<std::string>& args,
                              bool asNobody)
{
    // nobody may not reach the build tree.
    static const support::ReachableCopy forNobody(EVSEM_PATH);
    support::Command cmd;
    cmd.argv = {asNobody ? forNobody.path() : EVSEM_PATH};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    if (asNobody)
        cmd.uid = support::NOBODY;
    return cmd;
}

support::Result run(const std::vector<std::string>& args, bool asNobody = false)
{
    return support::run(evsemCommand(args, asNobody), 10s);
}

// evsem running in the background.
struct Evsem : support::Process {
    explicit Evsem(const std::vector<std::string>& args, bool asNobody = false)
        : support::Process(evsemCommand(args, asNobody))
    {
    }
};

support::Outcome exited(int status)
{
    return support::Outcome::exited(status);
}

class EvsemTool : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (hev != 0) {
            EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
        }
    }

    void create(bool posted)
    {
        ASSERT_EQ(support::createReported(name.c_str(), &hev, posted),
                  NO_ERROR);
    }

    ULONG postCount()
    {
        ULONG count = 99999;
        EXPECT_EQ(DosQueryEventSem(hev, &count), NO_ERROR);
        return count;
    }

    support::ShmName sem{"tool"};
    std::string name = sem.name();
    HEV hev = 0;
};

enum Setup { NONE, RESET, POSTED_TWICE };

struct Case {
    const char* what;
    Setup setup;
    std::vector<std::string> args; // "@" stands for the semaphore's name
    int status;
    std::string out; // "@" as above; a trailing '*' matches any rest
    std::string err;
};

std::string expand(std::string text, const std::string& name)
{
    size_t at = text.find('@');
    if (at != std::string::npos)
        text.replace(at, 1, name);
    return text;
}

void expectText(const std::string& actual, const std::string& expected)
{
    if (!expected.empty() && expected.back() == '*')
        EXPECT_EQ(actual.substr(0, expected.size() - 1),
                  expected.substr(0, expected.size() - 1));
    else
        EXPECT_EQ(actual, expected);
}

// One case a line.
// clang-format off
const std::vector<Case> CASES = {
    {"query posted", POSTED_TWICE, {"query", "@"}, 0, "posted 2\n", ""},
    {"query reset", RESET, {"query", "@"}, 1, "reset\n", ""},
    {"wait posted", POSTED_TWICE, {"wait", "@"}, 0, "", ""},
    {"wait times out", RESET, {"wait", "-t", "100", "@"}, 1, "", ""},
    {"wait only tests", RESET, {"wait", "-t0", "@"}, 1, "", ""},
    {"options after the name", POSTED_TWICE, {"wait", "@", "-t", "0"}, 0, "", ""},
    {"query, no such semaphore", NONE, {"query", "@"}, 2, "",
     "evsem: @: no such semaphore\n"},
    {"wait, no such semaphore", NONE, {"wait", "-t", "100", "@"}, 2, "",
     "evsem: @: no such semaphore\n"},
    {"invalid name", NONE, {"query", "sem32.line"}, 2, "",
     "evsem: sem32.line: invalid semaphore name\n"},
    {"prefix alone", NONE, {"wait", "\\SEM32\\"}, 2, "",
     "evsem: \\SEM32\\: invalid semaphore name\n"},
    {"unknown option", RESET, {"wait", "-x", "@"}, 2, "",
     "evsem: unknown option '-x' (see evsem --help)\n"},
    {"query takes no -t", RESET, {"query", "-t", "5", "@"}, 2, "",
     "evsem: unknown option '-t' (see evsem --help)\n"},
    {"timeout not a number", RESET, {"wait", "-t", "soon", "@"}, 2, "",
     "evsem: invalid timeout 'soon' (see evsem --help)\n"},
    {"negative timeout", RESET, {"wait", "-t", "-1", "@"}, 2, "",
     "evsem: invalid timeout '-1' (see evsem --help)\n"},
    {"timeout beyond 32 bits", RESET, {"wait", "-t", "4294967296", "@"}, 2, "",
     "evsem: invalid timeout '4294967296' (see evsem --help)\n"},
    {"timeout missing", RESET, {"wait", "-t"}, 2, "",
     "evsem: missing value for '-t' (see evsem --help)\n"},
    {"two names", RESET, {"query", "@", "@"}, 2, "",
     "evsem: unexpected argument '@' (see evsem --help)\n"},
    {"no post command", RESET, {"post", "@"}, 2, "",
     "evsem: unknown command 'post' (see evsem --help)\n"},
    {"no command", NONE, {}, 2, "", "evsem: no command given (see evsem --help)\n"},
    {"--help", NONE, {"--help"}, 0, "usage: evsem wait [-t ms] [name]\n*", ""},
    {"-h after a command", RESET, {"query", "-h", "@"}, 0, "usage: evsem wait*", ""},
    {"--version", NONE, {"--version"}, 0, "evsem " EVSEM_VERSION "\n", ""},
};
// clang-format on

TEST_F(EvsemTool, ExitStatusAndOutput)
{
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.what);
        support::ShmName caseSem("case");
        std::string caseName = caseSem.name();
        HEV hevCase = 0;
        if (c.setup != NONE) {
            ASSERT_EQ(DosCreateEventSem(caseName.c_str(), &hevCase, 0,
                                        c.setup == POSTED_TWICE),
                      NO_ERROR);
        }
        if (c.setup == POSTED_TWICE) {
            ASSERT_EQ(DosPostEventSem(hevCase), ERROR_ALREADY_POSTED);
        }

        std::vector<std::string> args;
        for (const std::string& a : c.args)
            args.push_back(expand(a, caseName));
        support::Result r = run(args);

        EXPECT_EQ(r.outcome, exited(c.status));
        expectText(r.out, expand(c.out, caseName));
        expectText(r.err, expand(c.err, caseName));
        if (hevCase != 0) {
            // evsem only looks: the state is as this process left it.
            ULONG count = 99999;
            EXPECT_EQ(DosQueryEventSem(hevCase, &count), NO_ERROR);
            EXPECT_EQ(count, c.setup == POSTED_TWICE ? 2u : 0u);
            EXPECT_EQ(DosCloseEventSem(hevCase), NO_ERROR);
        }
    }
}

TEST_F(EvsemTool, DefaultNameIsTheLineSemaphore)
{
    SKIP_UNLESS_PRIVATE_SHM();
    support::Result r = run({"query"});
    EXPECT_EQ(r.outcome, exited(2));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "evsem: \\sem32\\dcd_tracker: no such semaphore "
                     "(is dcd_tracker running?)\n");
}

TEST_F(EvsemTool, WaitIsReleasedByAPostFromAnotherProcess)
{
    create(false);
    Evsem waiter({"wait", name});
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(waiter.running()) << "evsem returned on a reset semaphore";
    ASSERT_EQ(DosPostEventSem(hev), NO_ERROR);

    support::Result r = waiter.finish(10s);
    EXPECT_EQ(r.outcome, exited(0));
    EXPECT_EQ(r.out + r.err, "");
}

TEST_F(EvsemTool, PostFollowedAtOnceByResetStillReleasesTheWait)
{
    create(false);
    Evsem waiter({"wait", "-t", "5000", name});
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(waiter.running());
    ULONG count = 0;
    ASSERT_EQ(DosPostEventSem(hev), NO_ERROR);
    ASSERT_EQ(DosResetEventSem(hev, &count), NO_ERROR);

    EXPECT_EQ(waiter.finish(10s).outcome, exited(0));
}

TEST_F(EvsemTool, TimeoutIsKept)
{
    create(false);
    auto start = Clock::now();
    support::Result r = run({"wait", "-t", "1500", name});
    auto took = Clock::now() - start;

    EXPECT_EQ(r.outcome, exited(1));
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 6s);
}

TEST_F(EvsemTool, EndedOwnersStateIsNotReported)
{
    support::Child first = support::semOwner(name, true);
    ASSERT_TRUE(first.awaitReady());
    ASSERT_EQ(DosOpenEventSem(name.c_str(), &hev), NO_ERROR);
    first.stop();

    std::string ended = "evsem: " + name + ": its owner has ended";
    support::Result q = run({"query", name});
    EXPECT_EQ(q.outcome, exited(2));
    EXPECT_EQ(q.out, "");
    EXPECT_EQ(q.err, ended + "\n");
    support::Result w = run({"wait", "-t", "300", name});
    EXPECT_EQ(w.outcome, exited(1));
    EXPECT_EQ(w.out, "");
    EXPECT_EQ(w.err, ended + "; waiting for a new one\n");
}

// A restart of the owner, as of dcd_tracker under systemd, while evsem
// (of another user where we may switch) and a client of the library wait.
TEST_F(EvsemTool, WaitFollowsTheOwnersRestart)
{
    bool asNobody = support::canSwitchUser();
    support::Child first = support::semOwner(name, false);
    ASSERT_TRUE(first.awaitReady());
    Evsem waiter({"wait", "-t", "20000", name}, asNobody);
    support::Child client = support::semWaiter(
        name, support::ownedWait(20000, LXSEM_OWNER_RETURNS));
    ASSERT_TRUE(client.awaitReady());
    std::this_thread::sleep_for(300ms);
    first.stop();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(waiter.running());
    ASSERT_TRUE(client.running());

    ASSERT_EQ(DosCreateEventSem(name.c_str(), &hev, 0, FALSE), NO_ERROR);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(waiter.running()); // the new owner has not posted yet
    ASSERT_EQ(DosPostEventSem(hev), NO_ERROR);
    support::Result r = waiter.finish(10s);
    EXPECT_EQ(r.outcome, exited(0));
    EXPECT_EQ(r.err, "evsem: " + name +
                         ": its owner has ended; "
                         "waiting for a new one\n");
    EXPECT_EQ(client.finish(), exited(0));
    EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
    hev = 0;
    EXPECT_FALSE(sem.objectExists());
}

TEST_F(EvsemTool, UserWithoutWriteAccessCanQueryAndWait)
{
    SKIP_UNLESS_ROOT();
    create(true);

    support::Result q = run({"query", name}, true);
    EXPECT_EQ(q.outcome, exited(0));
    EXPECT_EQ(q.out, "posted 1\n");
    EXPECT_EQ(q.err, "");

    ULONG count = 0;
    ASSERT_EQ(DosResetEventSem(hev, &count), NO_ERROR);
    Evsem waiter({"wait", name}, true);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(waiter.running());
    ASSERT_EQ(DosPostEventSem(hev), NO_ERROR);

    support::Result w = waiter.finish(10s);
    EXPECT_EQ(w.outcome, exited(0));
    EXPECT_EQ(w.out + w.err, "");
    EXPECT_EQ(postCount(), 1u);
}

std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// evsem started with standard descriptors closed, on a semaphore whose
// owner has ended, so that it has something to say: not a byte of it
// reaches the object.
TEST_F(EvsemTool, ClosedStandardDescriptorsNeverReachTheObject)
{
    support::Child first = support::semOwner(name, true);
    ASSERT_TRUE(first.awaitReady());
    ASSERT_EQ(DosOpenEventSem(name.c_str(), &hev), NO_ERROR);
    first.stop();
    std::string before = contents(sem.object());
    ASSERT_FALSE(before.empty());
    struct Case {
        const char* closes;
        const char* command;
        int status;
    };
    const Case cases[] = {
        {"2>&-", "wait -t 200", 1},
        {">&-", "query", 2},
        {"<&-", "query", 2},
        {"<&- >&- 2>&-", "wait -t 200", 1},
    };
    for (const Case& c : cases) {
        std::string line = std::string("exec \"$0\" ") + c.command +
                           " \"$1\" " + c.closes;
        support::Command cmd;
        cmd.argv = {"/bin/sh", "-c", line, EVSEM_PATH, name};
        support::Result r = support::run(cmd, 10s);
        EXPECT_EQ(r.outcome, exited(c.status)) << line;
        EXPECT_EQ(contents(sem.object()), before) << line;
    }
    BOOL32 lives = TRUE;
    EXPECT_EQ(LxQueryEventSemOwner(hev, &lives), NO_ERROR);
    EXPECT_EQ(lives, FALSE);
    EXPECT_EQ(postCount(), 1u);
}

// A publisher file under /run for this process's names, for the evsem it
// runs.
class RunPublishers {
public:
    RunPublishers()
    {
        mkdir("/run/doscalls", 0755);
        mkdir(DIR, 0755);
    }
    ~RunPublishers() { unlink(file.c_str()); }
    RunPublishers(const RunPublishers&) = delete;
    RunPublishers& operator=(const RunPublishers&) = delete;

    void name(const std::string& sem, const std::string& user)
    {
        std::ofstream(file, std::ios::app) << sem << " " << user << "\n";
    }

private:
    static constexpr const char* DIR = "/run/doscalls/publishers.d";
    std::string file = std::string(DIR) + "/evsem-test-" +
                       std::to_string(getpid()) + ".conf";
};

constexpr uid_t WWW_DATA = 33;

// www-data holds a semaphore of a name.
support::Child squatter(const std::string& name)
{
    return support::semOwner(name, true, WWW_DATA);
}

// What it finds instead of a semaphore: a published name's missing
// directory, or another user's object at a name nobody publishes.
TEST_F(EvsemTool, SaysWhyItFindsNoSemaphore)
{
    SKIP_UNLESS_ROOT();
    SKIP_UNLESS_SHM_OPEN_TO_ALL();
    support::ShmName other("other");
    RunPublishers publishers;
    publishers.name(name, "www-data");
    support::Child second = squatter(other.name());
    ASSERT_TRUE(second.awaitReady());
    for (bool asNobody : {false, true}) {
        support::Result q = run({"query", name}, asNobody);
        EXPECT_EQ(q.outcome, exited(2));
        EXPECT_EQ(q.err, "evsem: " + name +
                             ": no such semaphore: /run/doscalls/www-data, "
                             "where its publisher www-data keeps it, is "
                             "missing (systemd-tmpfiles --create makes it)\n");
        support::Result w = run({"wait", "-t", "100", other.name()}, asNobody);
        EXPECT_EQ(w.outcome, exited(2));
        EXPECT_EQ(w.err, "evsem: " + other.name() +
                             ": not believed: the object is www-data's, not "
                             "yours or root's\n");
    }
}

} // namespace

// ---- evsem watch
// -------------------------------------------------------------

namespace {

// The lines of a watch with their times checked and cut off: "free",
// or the JSON objects with "T" for the time.
std::vector<std::string> untimed(const std::string& out, bool json)
{
    static const std::regex TIME(
        "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d");
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, TIME))
            lines.push_back("no time in: " + line);
        else if (json)
            lines.push_back(m.prefix().str() + "T" + m.suffix().str());
        else if (m.position(0) != 0 || line[m.length(0)] != ' ')
            lines.push_back("misplaced time in: " + line);
        else
            lines.push_back(line.substr(m.length(0) + 1));
    }
    return lines;
}

// A scratch file of this process, open for writing, removed with it.
struct ScratchFile {
    explicit ScratchFile(const std::string& what)
        : path("/tmp/evsem-" + what + "." + std::to_string(getpid())),
          fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600))
    {
    }
    ~ScratchFile()
    {
        close(fd);
        unlink(path.c_str());
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    std::string path;
    int fd;
};

// Waits until the watch has said n lines, by reading the file it writes.
bool saidLines(const std::string& file, size_t n)
{
    for (int i = 0; i < 500; i++) {
        std::string text = contents(file);
        if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >=
            n)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST_F(EvsemTool, WatchShowsEachChangeUntilStopped)
{
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "-j" : "plain");
        support::ShmName watchedSem("watched");
        ScratchFile out("watch"), err("watch-err");
        support::Child first = support::semOwner(watchedSem.name(), true);
        ASSERT_TRUE(first.awaitReady());
        HEV holder = 0, next = 0;
        ASSERT_EQ(DosOpenEventSem(watchedSem.c_str(), &holder), NO_ERROR);
        std::vector<std::string> args = {EVSEM_PATH, "watch"};
        if (json)
            args.push_back("-j");
        args.push_back(watchedSem.name());
        support::Command cmd;
        cmd.argv = args;
        support::Process watcher(cmd, {out.fd, err.fd});
        ASSERT_TRUE(saidLines(out.path, 1));
        first.stop(); // unknown
        ASSERT_TRUE(saidLines(out.path, 2));
        ASSERT_EQ(DosCreateEventSem(watchedSem.c_str(), &next, 0, FALSE),
                  NO_ERROR); // unknown still: nothing published yet
        ASSERT_EQ(DosResetEventSem(next, nullptr),
                  ERROR_ALREADY_RESET); // its first report: occupied
        ASSERT_TRUE(saidLines(out.path, 3));
        EXPECT_EQ(DosPostEventSem(next), NO_ERROR); // free
        ASSERT_TRUE(saidLines(out.path, 4));
        EXPECT_EQ(DosResetEventSem(next, nullptr), NO_ERROR); // occupied
        ASSERT_TRUE(saidLines(out.path, 5));
        kill(watcher.pid(), SIGTERM);
        EXPECT_EQ(watcher.finish(10s).outcome, exited(0));
        EXPECT_EQ(contents(err.path),
                  "evsem: " + watchedSem.name() + ": its owner has ended\n");
        std::vector<std::string> want = {"free", "unknown", "occupied", "free",
                                         "occupied"};
        if (json)
            for (std::string& w : want)
                w = "{\"time\":\"T\",\"state\":\"" + w + "\"}";
        EXPECT_EQ(untimed(contents(out.path), json), want);
        EXPECT_EQ(DosCloseEventSem(next), NO_ERROR);
        EXPECT_EQ(DosCloseEventSem(holder), NO_ERROR);
    }
}

// A post and a reset that both come before the watch looks again: the
// free spell is shown all the same.
TEST_F(EvsemTool, WatchShowsAFreeSpellItDidNotSee)
{
    create(false);
    int pipes[2];
    ASSERT_EQ(pipe2(pipes, O_CLOEXEC), 0);
    support::Command cmd;
    cmd.argv = {EVSEM_PATH, "watch", name};
    ScratchFile err("spell-err");
    support::Process watcher(cmd, {pipes[1], err.fd});
    close(pipes[1]);
    FILE* lines = fdopen(pipes[0], "r");
    char line[128];
    ASSERT_NE(fgets(line, sizeof line, lines), nullptr);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(kill(watcher.pid(), SIGSTOP), 0);
    ASSERT_EQ(DosPostEventSem(hev), NO_ERROR);
    ASSERT_EQ(DosResetEventSem(hev, nullptr), NO_ERROR);
    ASSERT_EQ(kill(watcher.pid(), SIGCONT), 0);
    std::string rest;
    for (int i = 0; i < 2 && fgets(line, sizeof line, lines) != nullptr; i++)
        rest += line;
    fclose(lines);
    kill(watcher.pid(), SIGINT);
    EXPECT_EQ(watcher.finish(10s).outcome, exited(0));
    EXPECT_EQ(untimed(rest, false),
              (std::vector<std::string>{"free", "occupied"}));
}

// While no owner lives, a post and a reset by another writer are no free
// spell; the owner's restart that the watch did not see is said as
// unknown, then the new owner's state.
TEST_F(EvsemTool, WatchBelievesOnlyTheOwnersPosts)
{
    create(false);
    HEV writer = 0;
    ASSERT_EQ(DosOpenEventSem(name.c_str(), &writer), NO_ERROR);
    int pipes[2];
    ASSERT_EQ(pipe2(pipes, O_CLOEXEC), 0);
    support::Command cmd;
    cmd.argv = {EVSEM_PATH, "watch", name};
    ScratchFile err("owners-err");
    support::Process watcher(cmd, {pipes[1], err.fd});
    close(pipes[1]);
    FILE* lines = fdopen(pipes[0], "r");
    char line[128];
    ASSERT_NE(fgets(line, sizeof line, lines), nullptr);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(kill(watcher.pid(), SIGSTOP), 0);
    ASSERT_EQ(DosCloseEventSem(hev), NO_ERROR); // no owner now
    hev = 0;
    ASSERT_EQ(DosPostEventSem(writer), NO_ERROR);
    ASSERT_EQ(DosResetEventSem(writer, nullptr), NO_ERROR);
    create(false); // a new owner, occupied
    ASSERT_EQ(kill(watcher.pid(), SIGCONT), 0);
    std::string rest;
    for (int i = 0; i < 2 && fgets(line, sizeof line, lines) != nullptr; i++)
        rest += line;
    fclose(lines);
    kill(watcher.pid(), SIGINT);
    EXPECT_EQ(watcher.finish(10s).outcome, exited(0));
    EXPECT_EQ(untimed(rest, false),
              (std::vector<std::string>{"unknown", "occupied"}));
    EXPECT_EQ(DosCloseEventSem(writer), NO_ERROR);
}

// A reader that goes away ends the watch at its next line, with one
// message.
TEST_F(EvsemTool, WatchEndsWhenItsOutputCloses)
{
    create(true);
    int pipes[2];
    ASSERT_EQ(pipe2(pipes, O_CLOEXEC), 0);
    support::Command cmd;
    cmd.argv = {EVSEM_PATH, "watch", "-j", name};
    ScratchFile err("closed-err");
    support::Process watcher(cmd, {pipes[1], err.fd});
    close(pipes[1]);
    char first[128];
    ASSERT_GT(read(pipes[0], first, sizeof first), 0);
    close(pipes[0]);
    ULONG count = 0;
    ASSERT_EQ(DosResetEventSem(hev, &count), NO_ERROR);
    EXPECT_EQ(watcher.finish(10s).outcome, exited(2));
    EXPECT_EQ(contents(err.path), "evsem: standard output: Broken pipe\n");
}

} // namespace
