// process.h - another program run as a child process, its standard output
// and error kept in memory.
#ifndef SUPPORT_PROCESS_H
#define SUPPORT_PROCESS_H

#include "support/outcome.h"
#include "support/reap.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace support {

struct Command {
    std::vector<std::string> argv; // argv[0] is the program's path
    // "NAME=value", in place of inherited entries of the same name.
    std::vector<std::string> env;
    // Run as this user (switchToUser) when set.
    std::optional<uid_t> uid;
};

// Descriptors the program's standard output and error go to, in place of
// the result's out and err.
struct Streams {
    int out;
    int err;
};

struct Result {
    Outcome outcome;
    std::string out;
    std::string err;
};

// Standard input is /dev/null.  A program that cannot be started ends
// with 127, one whose user cannot be taken with 126.
class Process {
public:
    explicit Process(const Command& command);
    Process(const Command& command, Streams to);
    // Kills and reaps a process still running.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_.get(); }
    bool running();
    // Killed when it runs past limit: then Outcome::timedOut().
    Result finish(std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    void start(const Command& command, std::optional<Streams> to);

    ChildPid pid_;
    int outFd_ = -1;
    int errFd_ = -1;
};

Result run(const Command& command,
           std::chrono::milliseconds limit = std::chrono::seconds(30));
Result run(const Command& command, Streams to,
           std::chrono::milliseconds limit = std::chrono::seconds(30));

} // namespace support

#endif
