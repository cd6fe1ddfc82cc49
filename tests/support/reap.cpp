#include "reap.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

namespace support {

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string(what) + ": " +
                                 std::strerror(errno));
}

std::optional<Outcome> reapIfEnded(pid_t pid)
{
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    check(r >= 0, "waitpid");
    if (r == 0)
        return std::nullopt;
    return Outcome::fromWaitStatus(status);
}

Outcome reapBy(pid_t pid, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto ended = reapIfEnded(pid))
            return *ended;
        if (std::chrono::steady_clock::now() >= end)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    killAndReap(pid);
    return Outcome::timedOut();
}

void killAndReap(pid_t pid)
{
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

ChildPid::~ChildPid()
{
    if (pid_ > 0 && !ended_)
        killAndReap(pid_);
}

bool ChildPid::running()
{
    if (!ended_)
        ended_ = reapIfEnded(pid_);
    return !ended_;
}

Outcome ChildPid::finish(std::chrono::milliseconds limit)
{
    if (!ended_)
        ended_ = reapBy(pid_, limit);
    return *ended_;
}

void ChildPid::stop()
{
    if (!ended_) {
        killAndReap(pid_);
        ended_ = Outcome::killedBy(SIGKILL);
    }
}

} // namespace support
