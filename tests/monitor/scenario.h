/*
 * scenario.h - run the monitor on the simulated platform and describe the
 * call log it should leave.
 */
#ifndef SCENARIO_H
#define SCENARIO_H

#include "support/process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

struct SimResult {
    support::Result child;
    std::string log; // one call a line, as the simulated layer wrote it
};

// Runs dcd_tracker_sim with the given scenario text and arguments.
SimResult runSim(const std::string& scenario,
                 const std::vector<std::string>& args = {"COM1"});

// The status texts, byte for byte.
extern const std::string CHECKING;
extern const std::string DIALING;
extern const std::string LINE_IS;
extern const std::string BUSY_TEXT; // padded, with its carriage return
extern const std::string FREE_TEXT;

// The log a correct monitor leaves, built call by call on a virtual clock
// that only sleeps advance.
class Expect {
public:
    Expect& start(const std::string& port = "COM1"); // open, create
    Expect& opened(const std::string& port = "COM1");
    Expect& openFails(const std::string& port, unsigned rc);
    Expect& create(unsigned rc = 0);
    Expect& sleep(unsigned ms);
    Expect& read(unsigned byte); // a successful DCD query
    Expect& readFails(unsigned rc);
    Expect& poll(unsigned byte); // the pause of a cycle, then a read
    Expect& confirmOff(unsigned n, unsigned byte = 0x00); // each paused
    Expect& out(const std::string& bytes);
    Expect& outFails(const std::string& bytes, unsigned rc);
    Expect& err(const std::string& bytes);
    Expect& reset(unsigned rc, unsigned hev = 1);
    Expect& post(unsigned rc, unsigned hev = 1);
    Expect& closeSem(unsigned rc = 0, unsigned hev = 1);
    Expect& closePort();
    Expect& stop(); // the next pause passes the end time

    // The usual pieces of a cycle.
    Expect& showBusy() { return out(LINE_IS + BUSY_TEXT); }
    Expect& showFree() { return out(LINE_IS + FREE_TEXT); }

    const std::string& text() const { return log; }
    const std::string& stdoutBytes() const { return out1; }
    const std::string& stderrBytes() const { return out2; }

private:
    Expect& add(const std::string& line);

    uint64_t t = 0;
    std::string log, out1, out2;
};

// The whole log, both outputs and the way the process ended are as
// expected.
void checkRun(const SimResult& r, const Expect& e,
              const support::Outcome& outcome);

// One named row of a table of scenarios.
struct ScenarioCase {
    const char* name;
    std::string scenario;
    Expect expect;
};

std::string caseName(const testing::TestParamInfo<ScenarioCase>& info);
void PrintTo(const ScenarioCase& c, std::ostream* os);

#endif
