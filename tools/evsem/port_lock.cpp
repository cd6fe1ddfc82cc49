// port_lock.cpp - reading, taking and watching a port's UUCP lock.

#include "port_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr const char* LOCK_DIR = "/var/lock";
// An empty lock older than this was left by a crash between its creation
// and the write of its pid; a younger one is still being written.
constexpr time_t EMPTY_LOCK_STALE_S = 10;

using Clock = std::chrono::steady_clock;

std::string commandOf(pid_t pid)
{
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    Fd fd = openFd(path, O_RDONLY | O_CLOEXEC);
    char buf[64];
    ssize_t n = fd ? read(fd.get(), buf, sizeof buf - 1) : -1;
    if (n <= 0)
        return {};
    std::string comm(buf, static_cast<size_t>(n));
    while (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    return comm;
}

Fd pidfdOf(pid_t pid)
{
    return Fd(aboveStandard(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))));
}

// A process that has ended but is not reaped yet holds nothing: its
// pidfd reads as ready.
bool alive(pid_t pid)
{
    if (kill(pid, 0) != 0 && errno == ESRCH)
        return false;
    Fd pidfd = pidfdOf(pid);
    if (!pidfd)
        return errno != ESRCH;
    pollfd ended = {pidfd.get(), POLLIN, 0};
    return poll(&ended, 1, 0) == 0;
}

enum class State { NONE, STALE, HELD };

// What is at the lock's name; for a stale lock, ino is its inode.
State readLock(const std::string& path, LockHolder& holder, ino_t& ino)
{
    holder = {};
    Fd fd = openFd(path.c_str(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (!fd)
        return errno == ENOENT ? State::NONE : State::HELD;
    struct stat st;
    char buf[64];
    ssize_t n = fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)
                    ? read(fd.get(), buf, sizeof buf - 1)
                    : -1;
    if (n < 0)
        return State::HELD;
    ino = st.st_ino;
    if (n == 0)
        return time(nullptr) - st.st_mtime > EMPTY_LOCK_STALE_S ? State::STALE
                                                                : State::HELD;
    long pid = 0;
    if (n == 4 && !(buf[0] == ' ' || (buf[0] >= '0' && buf[0] <= '9'))) {
        int binary; // the old binary form some programs still read
        memcpy(&binary, buf, sizeof binary);
        pid = binary;
    } else {
        buf[n] = '\0';
        pid = strtol(buf, nullptr, 10);
    }
    if (pid <= 0 || pid > 0x3fffffff)
        return State::HELD;
    holder.pid = static_cast<pid_t>(pid);
    if (!alive(holder.pid))
        return State::STALE;
    holder.command = commandOf(holder.pid);
    return State::HELD;
}

bool writeAll(int fd, const std::string& text)
{
    return write(fd, text.data(), text.size()) ==
           static_cast<ssize_t>(text.size());
}

// Debian's cu, run by root, works as user uucp and makes its locks as
// uucp: root's lock is given to uucp too, or cu could not remove it when
// it ends.  False when it stays root's, which holds the port all the same.
bool giveToUucp(int fd)
{
    if (geteuid() != 0)
        return true;
    passwd pw, *found = nullptr;
    char buf[1024];
    return getpwnam_r("uucp", &pw, buf, sizeof buf, &found) == 0 &&
           found != nullptr &&
           fchown(fd, pw.pw_uid, static_cast<gid_t>(-1)) == 0;
}

// The lock in this process's name, put in place in one step: a file with
// the pid already in it is linked to the name.  False with errno set
// (EEXIST: there is a lock).
bool createLink(int dir, const std::string& name)
{
    char text[16];
    snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
    Fd tmp(aboveStandard(
        openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644)));
    if (tmp) {
        char proc[32];
        snprintf(proc, sizeof proc, "/proc/self/fd/%d", tmp.get());
        if (!writeAll(tmp.get(), text) || fchmod(tmp.get(), 0644) != 0)
            return false;
        giveToUucp(tmp.get());
        if (linkat(AT_FDCWD, proc, dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return true;
        if (errno != ENOENT) // ENOENT: no /proc
            return false;
    }
    // Without O_TMPFILE: a named file of our own first.
    std::string tmpName = "LTMP." + std::to_string(getpid());
    (void)unlinkat(dir, tmpName.c_str(), 0);
    tmp = Fd(aboveStandard(
        openat(dir, tmpName.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)));
    if (!tmp)
        return false;
    bool ok = writeAll(tmp.get(), text) && fchmod(tmp.get(), 0644) == 0;
    if (ok)
        giveToUucp(tmp.get());
    ok = ok && linkat(dir, tmpName.c_str(), dir, name.c_str(), 0) == 0;
    int saved = errno;
    (void)unlinkat(dir, tmpName.c_str(), 0);
    errno = saved;
    return ok;
}

// The lock on the lock directory under which evsem processes take turns.
// Each holds it for a few system calls; one held for longer is not ours
// (any user may lock the directory), and after two seconds we go on
// without it rather than wait past the caller's deadline.
Fd lockDirectory(const std::string& dir)
{
    Fd fd = openFd(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!fd)
        return fd;
    for (int tries = 0; tries < 200; tries++) {
        if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            break;
        if (errno != EWOULDBLOCK && errno != EINTR)
            break;
        usleep(10000);
    }
    return fd;
}

} // namespace

std::string lockName(const std::string& port)
{
    size_t slash = port.find_last_of('/');
    return "LCK.." +
           (slash == std::string::npos ? port : port.substr(slash + 1));
}

std::string describe(const LockHolder& holder)
{
    if (holder.pid == 0)
        return "an unknown process";
    std::string text = std::to_string(holder.pid);
    if (!holder.command.empty())
        text += " (" + holder.command + ")";
    return text;
}

PortLock::PortLock(const std::string& port)
    : port_(port), dir_(LOCK_DIR), name_(lockName(port)),
      path_(dir_ + "/" + name_)
{
    struct stat st;
    if (!port.empty() && stat(port.c_str(), &st) == 0) {
        hasNode_ = true;
        nodeDev_ = st.st_dev;
        nodeIno_ = st.st_ino;
    }
}

std::optional<LockHolder> PortLock::holder() const
{
    LockHolder holder;
    ino_t ino = 0;
    if (readLock(path_, holder, ino) == State::HELD)
        return holder;
    return nodeHolder();
}

// /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 00:05:85 0 EOF", the pid -1
// for an OFD lock, "1: -> FLOCK ..." for a process blocked on one.
std::optional<LockHolder> PortLock::nodeHolder() const
{
    if (!hasNode_)
        return std::nullopt;
    FILE* fp = fopen("/proc/locks", "re");
    if (fp == nullptr)
        return std::nullopt;
    std::optional<LockHolder> found;
    char line[256];
    while (!found && fgets(line, sizeof line, fp) != nullptr) {
        char type[16];
        int pid = 0;
        unsigned maj = 0, min = 0;
        unsigned long long ino = 0; // the kernel's, whatever ino_t is here
        if (sscanf(line, "%*d: %15s %*s %*s %d %x:%x:%llu", type, &pid, &maj,
                   &min, &ino) != 5 ||
            strcmp(type, "->") == 0 || strcmp(type, "LEASE") == 0 ||
            strcmp(type, "DELEG") == 0 ||
            ino != static_cast<unsigned long long>(nodeIno_) ||
            makedev(maj, min) != nodeDev_)
            continue;
        found = LockHolder{};
        if (pid > 0 && alive(pid)) {
            found->pid = pid;
            found->command = commandOf(pid);
        }
    }
    fclose(fp);
    return found;
}

PortLock::Take PortLock::take(LockHolder& held, std::string& why)
{
    Fd dir = lockDirectory(dir_);
    if (!dir) {
        why = dir_ + ": " + strerror(errno);
        return Take::FAILED;
    }
    for (int tries = 0; tries < 3; tries++) {
        if (createLink(dir.get(), name_)) {
            // A dialer that keeps no UUCP lock holds the port all the same.
            if (std::optional<LockHolder> node = nodeHolder()) {
                held = *node;
                (void)unlinkat(dir.get(), name_.c_str(), 0);
                return Take::HELD;
            }
            return Take::TAKEN;
        }
        if (errno != EEXIST) {
            why = "cannot create " + path_ + ": " + strerror(errno);
            return Take::FAILED;
        }
        ino_t ino = 0;
        switch (readLock(path_, held, ino)) {
        case State::HELD:
            return Take::HELD;
        case State::NONE:
            continue;
        case State::STALE:
            break;
        }
        // Only the stale file read above: never a fresh one put in its
        // place meanwhile.
        struct stat st;
        if (fstatat(dir.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            st.st_ino != ino)
            continue;
        if (unlinkat(dir.get(), name_.c_str(), 0) != 0 && errno != ENOENT) {
            why = "cannot remove the stale lock " + path_ + " of " +
                  std::to_string(held.pid) + ": " + strerror(errno);
            return Take::FAILED;
        }
    }
    why = path_ + ": taken and removed by others again and again";
    return Take::FAILED;
}

void PortLock::release()
{
    Fd dir = lockDirectory(dir_);
    LockHolder holder;
    ino_t ino = 0;
    if (readLock(path_, holder, ino) == State::HELD && holder.pid == getpid())
        (void)unlink(path_.c_str());
}

void LockWatch::open(const PortLock& lock)
{
    std::string path = lock.path();
    size_t slash = path.find_last_of('/');
    name_ = path.substr(slash + 1);
    inotify_ = Fd(aboveStandard(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)));
    if (inotify_ &&
        inotify_add_watch(inotify_.get(), path.substr(0, slash).c_str(),
                          IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                              IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0)
        inotify_.reset();
    // A close of the port can end a kernel lock on it.
    if (inotify_ && !lock.port().empty())
        nodeWatch_ = inotify_add_watch(inotify_.get(), lock.port().c_str(),
                                       IN_CLOSE);
}

bool LockWatch::drain()
{
    if (!inotify_)
        return false;
    alignas(inotify_event) char buf[4096];
    bool ours = false;
    ssize_t n;
    while ((n = read(inotify_.get(), buf, sizeof buf)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
            if (ev->wd == nodeWatch_ && nodeWatch_ >= 0)
                ours = (ev->mask & IN_CLOSE) != 0 || ours;
            else if ((ev->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF |
                                  IN_MOVE_SELF | IN_IGNORED)) != 0 ||
                     (ev->len > 0 && name_ == ev->name))
                ours = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    return ours;
}

LockWatch::Wake LockWatch::wait(pid_t holder,
                                std::optional<Clock::time_point> deadline,
                                bool recheck)
{
    Fd pidfd;
    bool looking = !inotify_ || recheck; // at the lock, once a second
    bool pollHolder = false; // no pidfd: at the holder, once a second
    if (holder > 0) {
        pidfd = pidfdOf(holder);
        if (!pidfd && errno == ESRCH)
            return Wake::CHANGED;
        pollHolder = !pidfd;
    }
    for (;;) {
        int ms = -1;
        if (deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                            *deadline - Clock::now())
                            .count();
            ms = left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30))
                          : 0;
        }
        if ((looking || pollHolder) && (ms < 0 || ms > 1000))
            ms = 1000;
        // An invalid descriptor is left out by poll.
        pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
        int n = poll(fds, 2, ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Wake::FAILED;
        if (n == 0) {
            if (deadline && Clock::now() >= *deadline)
                return Wake::TIMEOUT;
            if (looking || (pollHolder && !alive(holder)))
                return Wake::CHANGED;
            continue;
        }
        if (pidfd && (fds[1].revents & POLLIN) != 0)
            return Wake::CHANGED;
        if (drain())
            return Wake::CHANGED;
    }
}
