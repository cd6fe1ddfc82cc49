// test_evsem_run.cpp - evsem run, and query and watch with a port: the
// port's UUCP lock in the real lock directory, under a port name of the
// test's own (a link to /dev/null), with dialers played by shell scripts.

#include "support/process.h"
#include "support/pty.h"
#include "support/reachable_copy.h"
#include "support/shm_name.h"
#include "support/user.h"

#include <doscalls.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* LOCK_DIR = "/var/lock";

std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines(const std::string& path)
{
    std::vector<std::string> out;
    std::istringstream in(contents(path));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds limit = 10s)
{
    for (auto end = Clock::now() + limit; Clock::now() < end;) {
        if (done())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

std::string hdb(pid_t pid)
{
    char text[16];
    snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}

// In one step, as cu puts its lock in place: a watch never sees it empty.
void writeLock(const std::string& path, const std::string& text)
{
    std::string tmp = path + ".tmp";
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
}

// A pid that no process has now.
pid_t deadPid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

// User and system time the process has used, in clock ticks.
long cpuTicks(pid_t pid)
{
    std::string stat = contents("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    return utime + stime;
}

// A process that holds a port for a test: sleep, once it has become that
// (its name in /proc is what query and watch show).
std::unique_ptr<support::Process> sleeper(
    std::optional<uid_t> uid = std::nullopt, const std::string& lockFirst = {})
{
    support::Command cmd;
    if (lockFirst.empty())
        cmd.argv = {"/bin/sleep", "30"};
    else
        cmd.argv = {"/bin/sh", "-c",
                    "printf '%10d\\n' $$ >\"$0\" && exec sleep 30", lockFirst};
    cmd.uid = uid;
    auto p = std::make_unique<support::Process>(cmd);
    std::string comm = "/proc/" + std::to_string(p->pid()) + "/comm";
    EXPECT_TRUE(waitFor([&] { return contents(comm) == "sleep\n"; }));
    return p;
}

// What evsem names a port's lock: as cu, after the path's last slash.
std::string lockName(const std::string& port)
{
    return "LCK.." + port.substr(port.rfind('/') + 1);
}

// A port of this test's own, a file under a name no real port has, in a
// directory every user may reach, and the path of its lock.
class TestPort {
public:
    TestPort()
    {
        static int serial;
        char tmpl[] = "/tmp/evsem-port.XXXXXX";
        if (mkdtemp(tmpl) != nullptr && chmod(tmpl, 0755) == 0)
            dir = tmpl;
        name = "evsemtest" + std::to_string(getpid()) + "x" +
               std::to_string(serial++);
        path = dir + "/" + name;
        lock = std::string(LOCK_DIR) + "/LCK.." + name;
        if (!dir.empty())
            close(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    // With whatever a test left in the directory.
    ~TestPort()
    {
        unlink(lock.c_str());
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    unlinkat(dirfd(d), e->d_name, 0);
            closedir(d);
        }
        rmdir(dir.c_str());
    }
    TestPort(const TestPort&) = delete;
    TestPort& operator=(const TestPort&) = delete;

    std::string dir, name, path, lock;
};

support::Command evsemCommand(const std::vector<std::string>& args,
                              bool asNobody = false)
{
    static const support::ReachableCopy forNobody(EVSEM_PATH);
    support::Command cmd;
    cmd.argv = {asNobody ? forNobody.path() : EVSEM_PATH};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    if (asNobody)
        cmd.uid = support::NOBODY;
    return cmd;
}

// A dialer: notes its pid in the log, then keeps the port until SIGTERM,
// when it removes its lock as cu does and exits 3, or SIGKILL, which
// leaves the lock stale.
const char* const DIALER =
    "echo $$ >>\"$0\"; trap 'rm -f \"$1\"; exit 3' TERM; "
    "while :; do sleep 0.05; done";

class EvsemRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access(LOCK_DIR, W_OK | X_OK) != 0)
            GTEST_SKIP() << LOCK_DIR << " is not writable here";
        ASSERT_FALSE(port.dir.empty());
        ASSERT_EQ(DosCreateEventSem(sem.c_str(), &hev, 0, TRUE), NO_ERROR);
        log = port.dir + "/log";
    }
    void TearDown() override
    {
        if (hev != 0) {
            EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
        }
        unlink(log.c_str());
    }

    std::vector<std::string> runArgs(const std::vector<std::string>& command,
                                     const char* timeout = nullptr)
    {
        std::vector<std::string> args = {"run"};
        if (timeout != nullptr)
            args.insert(args.end(), {"-t", timeout});
        args.insert(args.end(), {port.path, sem.name(), "--"});
        args.insert(args.end(), command.begin(), command.end());
        return args;
    }

    std::unique_ptr<support::Process> dialer(bool asNobody = false)
    {
        return std::make_unique<support::Process>(evsemCommand(
            runArgs({"/bin/sh", "-c", DIALER, log, port.lock}), asNobody));
    }

    size_t dialed() { return lines(log).size(); }

    support::ShmName sem{"run"};
    TestPort port;
    std::string log;
    HEV hev = 0;
};

support::Outcome exited(int status)
{
    return support::Outcome::exited(status);
}

// Two and three dialers waiting at once: one dials, in the lock's name,
// the others wait on and dial in turn once it has ended, whether it
// removed its lock or left it stale; each one's status is its own.
TEST_F(EvsemRun, WaitersDialOneByOne)
{
    for (size_t n : {2u, 3u}) {
        SCOPED_TRACE(std::to_string(n) + " waiters");
        unlink(log.c_str());
        std::vector<std::unique_ptr<support::Process>> waiters;
        for (size_t i = 0; i < n; i++)
            waiters.push_back(dialer());
        for (size_t turn = 1; turn <= n; turn++) {
            ASSERT_TRUE(waitFor([&] { return dialed() >= turn; }));
            std::this_thread::sleep_for(300ms);
            ASSERT_EQ(dialed(), turn) << "more than one dials at once";
            pid_t pid = std::stoi(lines(log).back());
            EXPECT_EQ(contents(port.lock), hdb(pid));
            auto it = std::find_if(waiters.begin(), waiters.end(),
                                   [&](auto& w) { return w->pid() == pid; });
            ASSERT_NE(it, waiters.end()) << "the lock is not the dialer's";
            for (auto& w : waiters)
                EXPECT_TRUE(w->running());
            bool tidy = turn % 2 == 1;
            kill(pid, tidy ? SIGTERM : SIGKILL);
            support::Result r = (*it)->finish(10s);
            EXPECT_EQ(r.outcome,
                      tidy ? exited(3) : support::Outcome::killedBy(SIGKILL));
            EXPECT_EQ(r.err, "");
            waiters.erase(it);
        }
    }
}

size_t queued(const TestPort& port)
{
    std::string at = "@evsem/LCK.." + port.name + "/";
    size_t n = 0;
    for (const std::string& line : lines("/proc/net/unix"))
        n += line.find(at) != std::string::npos;
    return n;
}

// Waiters take the port in the order they came; one that is stopped
// does not hold the others up, and has its turn when it goes on.
TEST_F(EvsemRun, WaitersDialInTheOrderTheyCame)
{
    auto holder = sleeper();
    writeLock(port.lock, hdb(holder->pid()));
    std::vector<std::unique_ptr<support::Process>> waiters;
    for (size_t i = 1; i <= 3; i++) {
        waiters.push_back(dialer());
        ASSERT_TRUE(waitFor([&] { return queued(port) == i; }))
            << "no place in the queue: " << queued(port);
    }
    auto pid = [&](size_t i) { return std::to_string(waiters[i]->pid()); };
    ASSERT_EQ(unlink(port.lock.c_str()), 0);
    ASSERT_TRUE(waitFor([&] { return dialed() == 1; }));
    ASSERT_EQ(kill(waiters[1]->pid(), SIGSTOP), 0);
    ASSERT_EQ(kill(waiters[0]->pid(), SIGTERM), 0);
    ASSERT_TRUE(waitFor([&] { return dialed() == 2; }));
    ASSERT_EQ(kill(waiters[1]->pid(), SIGCONT), 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(dialed(), 2u) << "the stopped one went on beside the third";
    ASSERT_EQ(kill(waiters[2]->pid(), SIGTERM), 0);
    ASSERT_TRUE(waitFor([&] { return dialed() == 3; }));
    EXPECT_EQ(lines(log), (std::vector<std::string>{pid(0), pid(2), pid(1)}));
    ASSERT_EQ(kill(waiters[1]->pid(), SIGTERM), 0);
    for (auto& w : waiters)
        EXPECT_EQ(w->finish(10s).outcome, exited(3));
}

// Debian's cu on a pseudo-terminal, three of them waiting at once: each
// takes evsem's lock as its own in turn (no "Line in use"), and removes
// it when it ends, run by root too.
TEST_F(EvsemRun, DebiansCuDialsInTurn)
{
    const char* cu = "/usr/bin/cu";
    if (access(cu, X_OK) != 0)
        GTEST_SKIP() << "Debian's cu is not installed (apt-get install cu)";
    SKIP_UNLESS_PTY();
    support::Pty pty;
    // Run by root, cu works as uucp.
    ASSERT_EQ(chmod(pty.slavePath().c_str(), 0666), 0);
    std::string lock = std::string(LOCK_DIR) + "/" + lockName(pty.slavePath());
    // A lock of the same name left by someone else: a stale one goes, as
    // a dialer would remove it; a live one is of another port so named.
    if (std::string text = contents(lock); !text.empty()) {
        pid_t pid = static_cast<pid_t>(strtol(text.c_str(), nullptr, 10));
        if (pid <= 0 || kill(pid, 0) == 0 || errno == EPERM)
            GTEST_SKIP() << lock << " is held by " << pid;
        if (unlink(lock.c_str()) != 0)
            GTEST_SKIP() << lock << " is left by another user";
    }
    std::string input = port.dir + "/input";
    ASSERT_EQ(mkfifo(input.c_str(), 0644), 0);
    int keep = open(input.c_str(), O_RDWR | O_CLOEXEC); // cu reads no EOF
    ASSERT_GE(keep, 0);
    std::vector<std::unique_ptr<support::Process>> waiters;
    for (int i = 0; i < 3; i++)
        waiters.push_back(std::make_unique<support::Process>(
            evsemCommand({"run", pty.slavePath(), sem.name(), "--", "/bin/sh",
                          "-c", "exec \"$0\" -l \"$1\" -s 9600 <\"$2\"", cu,
                          pty.slavePath(), input})));
    auto dialing = [&] {
        std::vector<size_t> at;
        for (size_t i = 0; i < waiters.size(); i++)
            if (lines("/proc/" + std::to_string(waiters[i]->pid()) + "/comm") ==
                std::vector<std::string>{"cu"})
                at.push_back(i);
        return at;
    };
    while (!waiters.empty()) {
        ASSERT_TRUE(waitFor([&] { return dialing().size() == 1; }));
        std::this_thread::sleep_for(300ms);
        std::vector<size_t> at = dialing();
        ASSERT_EQ(at.size(), 1u) << "more than one cu at once";
        support::Process& p = *waiters[at[0]];
        EXPECT_EQ(contents(lock), hdb(p.pid()));
        ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
        support::Result r = p.finish(10s);
        EXPECT_NE(r.out.find("Connected."), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("in use"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("remove"), std::string::npos) << r.err;
        waiters.erase(waiters.begin() + static_cast<long>(at[0]));
    }
    EXPECT_EQ(access(lock.c_str(), F_OK), -1) << "cu left its lock";
    close(keep);
    unlink(input.c_str());
}

// A place in the queue before every waiter's, held by this process, which
// never takes its turn: the next one goes ahead after a while.
TEST_F(EvsemRun, AWaiterThatTakesNoTurnIsPassed)
{
    auto holder = sleeper();
    writeLock(port.lock, hdb(holder->pid()));
    auto waiter = dialer();
    ASSERT_TRUE(waitFor([&] { return queued(port) == 1; }));
    std::string place;
    for (const std::string& line : lines("/proc/net/unix"))
        if (size_t at = line.find("@evsem/LCK.." + port.name + "/");
            at != std::string::npos)
            place = line.substr(at + 1);
    std::string first = place.substr(0, place.rfind('/') + 1) +
                        std::string(20, '0') + "." + std::to_string(getpid());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path + 1, first.data(), first.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                          first.size())),
              0);
    ASSERT_EQ(unlink(port.lock.c_str()), 0);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(dialed(), 0u) << "the queue was not kept";
    EXPECT_TRUE(waitFor([&] { return dialed() == 1; }));
    close(fd);
    kill(waiter->pid(), SIGTERM);
    EXPECT_EQ(waiter->finish(10s).outcome, exited(3));
}

// The line free but its port locked by a live process, as by a dialer
// still dialing: not free to take.  query and watch say who holds it;
// run waits, asleep, and dials once the lock is gone.
TEST_F(EvsemRun, LiveLockKeepsWaitersOut)
{
    auto holder = sleeper();
    writeLock(port.lock, hdb(holder->pid()));
    std::string by = std::to_string(holder->pid()) + " (sleep)";

    support::Result q = support::run(
        evsemCommand({"query", "-p", port.path, sem.name()}), 10s);
    EXPECT_EQ(q.outcome, exited(1));
    EXPECT_EQ(q.out, "posted 1, locked by " + by + "\n");
    EXPECT_EQ(q.err, "");

    auto waiter = dialer();
    // Its start aside, which an emulator (qemu-user) makes slow.
    std::this_thread::sleep_for(500ms);
    long before = cpuTicks(waiter->pid());
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(dialed(), 0u);
    ASSERT_TRUE(waiter->running());
    EXPECT_LT(cpuTicks(waiter->pid()) - before, 10) << "the waiter spins";

    ASSERT_EQ(unlink(port.lock.c_str()), 0);
    ASSERT_TRUE(waitFor([&] { return dialed() == 1; }));
    EXPECT_EQ(contents(port.lock), hdb(waiter->pid()));
    kill(waiter->pid(), SIGTERM);
    EXPECT_EQ(waiter->finish(10s).outcome, exited(3));
}

// flock(2) on the port, which Debian's picocom takes instead of a UUCP
// lock, is a hold too, until the port is closed.
TEST_F(EvsemRun, KernelLockOnThePortKeepsWaitersOut)
{
    int fd = open(port.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    support::Result q = support::run(
        evsemCommand({"query", "-p", port.path, sem.name()}), 10s);
    EXPECT_EQ(q.outcome, exited(1));
    EXPECT_EQ(q.out, "posted 1, locked by " + std::to_string(getpid()) + " (" +
                         lines("/proc/self/comm").at(0) + ")\n");

    auto waiter = dialer();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(dialed(), 0u);
    EXPECT_FALSE(
        waitFor([&] { return access(port.lock.c_str(), F_OK) == 0; }, 100ms))
        << "a lock taken beside the kernel's";
    ASSERT_EQ(close(fd), 0);
    ASSERT_TRUE(waitFor([&] { return dialed() == 1; }));
    kill(waiter->pid(), SIGTERM);
    EXPECT_EQ(waiter->finish(10s).outcome, exited(3));
}

// A lock left by a process that has ended is no hold: removed and taken.
TEST_F(EvsemRun, StaleLockIsTakenOver)
{
    writeLock(port.lock, hdb(deadPid()));
    support::Result q = support::run(
        evsemCommand({"query", "-p", port.path, sem.name()}), 10s);
    EXPECT_EQ(q.outcome, exited(0));
    EXPECT_EQ(q.out, "posted 1\n");

    support::Process taker(
        evsemCommand(runArgs({"/bin/cat", port.lock}, "5000")));
    support::Result r = taker.finish(10s);
    EXPECT_EQ(r.outcome, exited(0));
    EXPECT_EQ(r.err, "");
    // cat ran in the process that took the lock.
    EXPECT_EQ(r.out, hdb(taker.pid()));
}

// The line's state and the lock both bound the wait; the time is kept.
TEST_F(EvsemRun, TimeoutRunsNothing)
{
    auto holder = sleeper();
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "line occupied" : "port locked");
        if (reset) {
            ASSERT_EQ(DosResetEventSem(hev, nullptr), NO_ERROR);
            unlink(port.lock.c_str());
        } else {
            writeLock(port.lock, hdb(holder->pid()));
        }
        auto start = Clock::now();
        support::Result r = support::run(
            evsemCommand(
                runArgs({"/bin/sh", "-c", DIALER, log, port.lock}, "400")),
            10s);
        auto took = Clock::now() - start;
        EXPECT_EQ(r.outcome, exited(124));
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_GE(took, 400ms);
        EXPECT_LT(took, 5s);
        EXPECT_EQ(dialed(), 0u);
    }
    EXPECT_EQ(access(port.lock.c_str(), F_OK), -1) << "a lock left behind";
}

// A wait on an occupied line ends with the post; the command's status
// and output are its own.
TEST_F(EvsemRun, PostReleasesTheCommand)
{
    ASSERT_EQ(DosResetEventSem(hev, nullptr), NO_ERROR);
    support::Process waiter(evsemCommand(
        runArgs({"/bin/sh", "-c", "cat \"$0\"; exit 7", port.lock})));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(waiter.running());
    ASSERT_EQ(DosPostEventSem(hev), NO_ERROR);
    support::Result r = waiter.finish(10s);
    EXPECT_EQ(r.outcome, exited(7));
    EXPECT_EQ(r.out, hdb(waiter.pid()));
    EXPECT_EQ(r.err, "");
}

// Another user's lock: a live one holds the port for root too; a stale
// one root removes, while a user who may not remove root's gives up.
TEST_F(EvsemRun, AnotherUsersLock)
{
    SKIP_UNLESS_ROOT();
    auto holder = sleeper(support::NOBODY, port.lock);
    ASSERT_EQ(contents(port.lock), hdb(holder->pid()));
    std::string by = std::to_string(holder->pid()) + " (sleep)";
    for (bool asNobody : {false, true}) {
        support::Result q = support::run(
            evsemCommand({"query", "-p", port.path, sem.name()}, asNobody),
            10s);
        EXPECT_EQ(q.out, "posted 1, locked by " + by + "\n");
    }
    auto waiter = dialer();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(dialed(), 0u);
    holder.reset(); // killed: nobody's lock is stale now
    ASSERT_TRUE(waitFor([&] { return dialed() == 1; }));
    EXPECT_EQ(contents(port.lock), hdb(waiter->pid()));
    kill(waiter->pid(), SIGKILL); // root's lock left stale
    EXPECT_EQ(waiter->finish(10s).outcome, support::Outcome::killedBy(SIGKILL));

    support::Result r = support::run(
        evsemCommand(runArgs({"/bin/true"}, "2000"), true), 10s);
    EXPECT_EQ(r.outcome, exited(125));
    EXPECT_EQ(r.err, "evsem: " + port.path + ": cannot remove the stale lock " +
                         port.lock + " of " + std::to_string(waiter->pid()) +
                         ": Operation not permitted\n");
}

// A scratch file of the test's, open for writing, removed with it.
struct ScratchFile {
    explicit ScratchFile(const std::string& path)
        : path(path),
          fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600))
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

// The lines after the time, or the JSON objects with the time cut out.
std::vector<std::string> untimed(const std::string& path, bool json)
{
    std::vector<std::string> out;
    for (std::string line : lines(path)) {
        size_t at = json ? line.find("\"time\":\"") : 0;
        size_t end = line.find(json ? '"' : ' ', json ? at + 8 : 0);
        if (at == std::string::npos || end == std::string::npos)
            out.push_back("no time in: " + line);
        else if (json)
            out.push_back(line.substr(0, at + 8) + "T" + line.substr(end));
        else
            out.push_back(line.substr(end + 1));
    }
    return out;
}

// watch -p: a free line shows who holds its port, and each change of the
// lock; an occupied line does not.
TEST_F(EvsemRun, WatchSaysWhoHoldsAFreeLine)
{
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "-j" : "plain");
        ScratchFile out(port.dir + "/out"), err(port.dir + "/err");
        auto holder = sleeper();
        std::string pid = std::to_string(holder->pid());
        support::Command cmd = evsemCommand(
            {"watch", "-p", port.path, sem.name()});
        if (json)
            cmd.argv.insert(cmd.argv.begin() + 2, "-j");
        support::Process watcher(cmd, {out.fd, err.fd});
        auto said = [&](size_t n) {
            return waitFor([&] { return lines(out.path).size() >= n; });
        };
        ASSERT_TRUE(said(1));
        writeLock(port.lock, hdb(holder->pid())); // free, locked
        ASSERT_TRUE(said(2));
        ASSERT_EQ(unlink(port.lock.c_str()), 0); // free
        ASSERT_TRUE(said(3));
        writeLock(port.lock, hdb(holder->pid())); // free, locked
        ASSERT_TRUE(said(4));
        ASSERT_EQ(DosResetEventSem(hev, nullptr), NO_ERROR); // occupied
        ASSERT_TRUE(said(5));
        ASSERT_EQ(DosPostEventSem(hev), NO_ERROR); // free, locked
        ASSERT_TRUE(said(6));
        holder.reset(); // its lock is stale: free
        ASSERT_TRUE(said(7));
        std::this_thread::sleep_for(200ms);
        kill(watcher.pid(), SIGTERM);
        EXPECT_EQ(watcher.finish(10s).outcome, exited(0));
        EXPECT_EQ(contents(err.path), "");
        std::string locked = json ? "\"free\",\"locked_by\":{\"pid\":" + pid +
                                        ",\"command\":\"sleep\"}"
                                  : "free, locked by " + pid + " (sleep)";
        std::vector<std::string> want = {"free",     locked, "free", locked,
                                         "occupied", locked, "free"};
        if (json)
            for (std::string& w : want)
                if (w[0] != '"')
                    w = "\"" + w + "\"";
        if (json)
            for (std::string& w : want)
                w = "{\"time\":\"T\",\"state\":" + w + "}";
        EXPECT_EQ(untimed(out.path, json), want);
        unlink(port.lock.c_str());
    }
}

struct RunCase {
    const char* what;
    std::vector<std::string> args; // "@port", "@sem": the test's own
    int status;
    std::string err; // "@port", "@sem" as above
};

std::string expand(std::string text, const TestPort& port,
                   const support::ShmName& sem)
{
    for (auto [key, value] :
         {std::pair<std::string, std::string>{"@port", port.path},
          {"@sem", sem.name()}})
        for (size_t at; (at = text.find(key)) != std::string::npos;)
            text.replace(at, key.size(), value);
    return text;
}

// What run says when it runs nothing, and that it leaves no lock.
TEST_F(EvsemRun, Errors)
{
    // clang-format off
    const std::vector<RunCase> cases = {
        {"no port", {"run"}, 125, "evsem: no port given (see evsem --help)\n"},
        {"no command", {"run", "@port", "@sem"}, 125,
         "evsem: no command given after '--' (see evsem --help)\n"},
        {"empty command", {"run", "@port", "@sem", "--"}, 125,
         "evsem: no command given after '--' (see evsem --help)\n"},
        {"bad timeout", {"run", "-t", "soon", "@port", "--", "true"}, 125,
         "evsem: invalid timeout 'soon' (see evsem --help)\n"},
        {"unknown option", {"run", "-p", "@port", "--", "true"}, 125,
         "evsem: unknown option '-p' (see evsem --help)\n"},
        {"two names", {"run", "@port", "@sem", "@sem", "--", "true"}, 125,
         "evsem: unexpected argument '@sem' (see evsem --help)\n"},
        {"no such port", {"run", "/dev/evsem-none", "@sem", "--", "true"}, 125,
         "evsem: /dev/evsem-none: No such file or directory\n"},
        {"no such semaphore", {"run", "@port", "\\sem32\\evsem-none", "--", "true"},
         125, "evsem: \\sem32\\evsem-none: no such semaphore\n"},
        {"no such command", {"run", "@port", "@sem", "--", "/evsem-none/cmd"},
         127, "evsem: /evsem-none/cmd: No such file or directory\n"},
        {"not a program", {"run", "@port", "@sem", "--", "/dev/null"}, 126,
         "evsem: /dev/null: Permission denied\n"},
        {"query -p without a value", {"query", "-p"}, 2,
         "evsem: missing value for '-p' (see evsem --help)\n"},
        {"wait takes no port", {"wait", "-p", "@port", "@sem"}, 2,
         "evsem: unknown option '-p' (see evsem --help)\n"},
    };
    // clang-format on
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args;
        for (const std::string& a : c.args)
            args.push_back(expand(a, port, sem));
        support::Result r = support::run(evsemCommand(args), 10s);
        EXPECT_EQ(r.outcome, exited(c.status));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, expand(c.err, port, sem));
        EXPECT_EQ(access(port.lock.c_str(), F_OK), -1) << "a lock left";
    }
}

} // namespace
