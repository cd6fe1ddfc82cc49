// outcome.h - how a child process ended: its exit status, the signal that
// killed it, or our kill after its deadline.
#ifndef SUPPORT_OUTCOME_H
#define SUPPORT_OUTCOME_H

#include <ostream>
#include <string>

namespace support {

class Outcome {
public:
    static Outcome exited(int status);
    static Outcome killedBy(int signal);
    static Outcome timedOut();
    // From a status filled in by waitpid.
    static Outcome fromWaitStatus(int waitStatus);

    bool isExit() const { return kind_ == EXITED; }
    bool isSignal() const { return kind_ == SIGNALED; }
    bool isTimeout() const { return kind_ == TIMED_OUT; }
    int value() const { return value_; } // the status or the signal

    // The same, with what the child said about its failure.
    Outcome noted(const std::string& note) const;

    // "exit 3", "signal 15", "timed out", with the note after a colon:
    // readable in a failed assertion.
    std::string describe() const;

    // The note is not compared.
    bool operator==(const Outcome& o) const
    {
        return kind_ == o.kind_ && value_ == o.value_;
    }

private:
    enum Kind { EXITED, SIGNALED, TIMED_OUT };
    Outcome(Kind kind, int value) : kind_(kind), value_(value) {}

    Kind kind_;
    int value_;
    std::string note_;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o);

} // namespace support

#endif
