// child.h - a forked copy of this process running one function, with a
// pipe each way for the two sides to wait for each other.
#ifndef SUPPORT_CHILD_H
#define SUPPORT_CHILD_H

#include "support/outcome.h"
#include "support/reap.h"

#include <chrono>
#include <functional>
#include <string>

#include <sys/types.h>

namespace support {

// How the child is made: fork(), which runs the fork handlers, or
// _Fork(), which runs none, as a program that forks from a signal handler
// or clones by itself makes it.
enum class Forking { WITH_HANDLERS, WITHOUT_HANDLERS };

class Child {
public:
    // The child's exit status is body's result; a throw ends it with 125.
    explicit Child(const std::function<int(Child&)>& body,
                   Forking how = Forking::WITH_HANDLERS);
    // Kills and reaps a child still running.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_.get(); }

    // In the child.
    void ready();
    void awaitGo();
    // Says which step failed, for the parent's Outcome; the status to
    // return (1).
    int fail(const std::string& step);
    // The same for a call that gave rc instead of want.
    int fail(const std::string& call, unsigned long rc, unsigned long want);

    // In the parent.
    bool awaitReady(std::chrono::milliseconds limit = std::chrono::seconds(5));
    void go();
    bool running();
    // Killed when it runs past limit: then Outcome::timedOut().
    Outcome finish(std::chrono::milliseconds limit = std::chrono::seconds(5));
    void stop();
    // Stopped, a waiter cannot see a post followed at once by a reset.
    bool freeze();
    void thaw();
    // True once the child sleeps in the kernel (in a wait, say).
    bool awaitSleeping(
        std::chrono::milliseconds limit = std::chrono::seconds(2));
#if defined(__x86_64__)
    // A child that called ptrace(PTRACE_TRACEME) and stopped itself is run
    // until it enters system call nr, and killed there.
    bool killAtSyscall(long nr);
    // The same, until it enters nr with op as its second argument; held
    // there while meanwhile runs, then let go into the call, untraced.
    bool holdAtSyscall(long nr, unsigned long op,
                       const std::function<void()>& meanwhile);
#endif

private:
    ChildPid pid_;
    int up_[2] = {-1, -1};
    int down_[2] = {-1, -1};
    int why_[2] = {-1, -1};
};

} // namespace support

#endif
