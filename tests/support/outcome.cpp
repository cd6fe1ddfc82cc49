#include "support/outcome.h"

#include <sys/wait.h>

namespace support {

Outcome Outcome::exited(int status)
{
    return {EXITED, status};
}

Outcome Outcome::killedBy(int signal)
{
    return {SIGNALED, signal};
}

Outcome Outcome::timedOut()
{
    return {TIMED_OUT, 0};
}

Outcome Outcome::fromWaitStatus(int waitStatus)
{
    if (WIFSIGNALED(waitStatus))
        return killedBy(WTERMSIG(waitStatus));
    return exited(WEXITSTATUS(waitStatus));
}

Outcome Outcome::noted(const std::string& note) const
{
    Outcome o = *this;
    o.note_ = note;
    return o;
}

std::string Outcome::describe() const
{
    std::string text = "timed out";
    if (kind_ == EXITED)
        text = "exit " + std::to_string(value_);
    else if (kind_ == SIGNALED)
        text = "signal " + std::to_string(value_);
    return note_.empty() ? text : text + ": " + note_;
}

std::ostream& operator<<(std::ostream& os, const Outcome& o)
{
    return os << o.describe();
}

} // namespace support
