#include "support/child.h"

#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

namespace support {

namespace {

[[noreturn]] void runBody(const std::function<int(Child&)>& body, Child& self)
{
    int status = 125;
    try {
        status = body(self);
    } catch (...) {
        // Unwinding would run the parent's test on in this copy.
    }
    _exit(status);
}

// The state letter of /proc/PID/stat, '?' when it cannot be read.
char procState(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string st(std::istreambuf_iterator<char>(in), {});
    size_t paren = st.rfind(')');
    if (paren == std::string::npos || paren + 2 >= st.size())
        return '?';
    return st[paren + 2];
}

} // namespace

Child::Child(const std::function<int(Child&)>& body, Forking how)
{
    check(pipe2(up_, O_CLOEXEC) == 0 && pipe2(down_, O_CLOEXEC) == 0 &&
              pipe2(why_, O_CLOEXEC | O_NONBLOCK) == 0,
          "pipe2");
    pid_t pid = how == Forking::WITH_HANDLERS ? fork() : _Fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
        close(up_[0]);
        close(down_[1]);
        close(why_[0]);
        runBody(body, *this);
    }
    pid_.set(pid);
    close(up_[1]);
    close(down_[0]);
    close(why_[1]);
}

Child::~Child()
{
    close(up_[0]);
    close(down_[1]);
    close(why_[0]);
}

int Child::fail(const std::string& step)
{
    (void)!write(why_[1], step.data(), step.size());
    return 1;
}

int Child::fail(const std::string& call, unsigned long rc, unsigned long want)
{
    return fail(call + " gave " + std::to_string(rc) + ", not " +
                std::to_string(want));
}

void Child::ready()
{
    (void)!write(up_[1], "r", 1);
}

void Child::awaitGo()
{
    char c;
    (void)!read(down_[0], &c, 1);
}

bool Child::awaitReady(std::chrono::milliseconds limit)
{
    pollfd p = {up_[0], POLLIN, 0};
    char c;
    return poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
           read(up_[0], &c, 1) == 1;
}

void Child::go()
{
    (void)!write(down_[1], "g", 1);
}

bool Child::running()
{
    return pid_.running();
}

Outcome Child::finish(std::chrono::milliseconds limit)
{
    Outcome o = pid_.finish(limit);
    char buf[512];
    ssize_t n = read(why_[0], buf, sizeof buf);
    return n > 0 ? o.noted(std::string(buf, static_cast<size_t>(n))) : o;
}

void Child::stop()
{
    pid_.stop();
}

bool Child::freeze()
{
    int status;
    return kill(pid(), SIGSTOP) == 0 &&
           waitpid(pid(), &status, WUNTRACED) == pid() && WIFSTOPPED(status);
}

void Child::thaw()
{
    kill(pid(), SIGCONT);
}

bool Child::awaitSleeping(std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (procState(pid()) == 'S') {
            // Asleep somewhere first; a margin for the wait itself.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

#if defined(__x86_64__)
namespace {

// Steps the stopped tracee pid to the entry of system call nr whose second
// argument passes op (any when null).
bool enterSyscall(pid_t pid, long nr, const unsigned long* op)
{
    int status;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
        return false;
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD);
    for (bool entry = false;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
            return false;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80))
            continue;
        entry = !entry;
        user_regs_struct regs;
        if (entry && ptrace(PTRACE_GETREGS, pid, nullptr, &regs) == 0 &&
            static_cast<long>(regs.orig_rax) == nr &&
            (op == nullptr || regs.rsi == *op))
            return true;
    }
}

} // namespace

bool Child::killAtSyscall(long nr)
{
    return enterSyscall(pid(), nr, nullptr) && kill(pid(), SIGKILL) == 0;
}

bool Child::holdAtSyscall(long nr, unsigned long op,
                          const std::function<void()>& meanwhile)
{
    if (!enterSyscall(pid(), nr, &op))
        return false;
    meanwhile();
    return ptrace(PTRACE_DETACH, pid(), nullptr, nullptr) == 0;
}
#endif

} // namespace support
