// reap.h - waiting for a child with a deadline, for Child and Process.
#ifndef SUPPORT_REAP_H
#define SUPPORT_REAP_H

#include "support/outcome.h"

#include <chrono>
#include <optional>

#include <sys/types.h>

namespace support {

// Throws std::runtime_error naming what failed and errno's text.
void check(bool ok, const char* what);

// The outcome once pid has ended (and is reaped), nothing while it runs.
std::optional<Outcome> reapIfEnded(pid_t pid);

// Waits up to limit; past it the child is killed, reaped and timed out.
Outcome reapBy(pid_t pid, std::chrono::milliseconds limit);

// Kills and reaps a child that may still run.
void killAndReap(pid_t pid);

// A child's pid and, once it is reaped, its outcome; a child still
// running at the end is killed.
class ChildPid {
public:
    ChildPid() = default;
    ~ChildPid();
    ChildPid(const ChildPid&) = delete;
    ChildPid& operator=(const ChildPid&) = delete;

    void set(pid_t pid) { pid_ = pid; }
    pid_t get() const { return pid_; }
    bool running();
    Outcome finish(std::chrono::milliseconds limit);
    void stop();

private:
    pid_t pid_ = -1;
    std::optional<Outcome> ended_;
};

} // namespace support

#endif
