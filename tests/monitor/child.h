/*
 * child.h - run a program as a child process, its standard output and
 * error captured through pipes.
 */
#ifndef CHILD_H
#define CHILD_H

#include <string>
#include <vector>

struct ChildResult {
    int status = -1;       // as from waitpid
    bool timedOut = false; // killed after the time limit
    std::string out;
    std::string err;
};

// argv[0] is path; env entries ("NAME=value") are added to the inherited
// environment.  The child is killed when it runs longer than limitSec.
ChildResult runChild(const std::string& path,
                     const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {},
                     int limitSec = 30);

// "exit 3", "signal 15", "timeout": readable in a failed assertion.
std::string describeStatus(const ChildResult& r);

#endif
