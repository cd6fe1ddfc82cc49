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

std::string Outcome::describe() const
{
    switch (kind_) {
    case EXITED:
        return "exit " + std::to_string(value_);
    case SIGNALED:
        return "signal " + std::to_string(value_);
    case TIMED_OUT:
        break;
    }
    return "timed out";
}

std::ostream& operator<<(std::ostream& os, const Outcome& o)
{
    return os << o.describe();
}

} // namespace support
