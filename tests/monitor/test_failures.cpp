// How the monitor ends: publishing results it tolerates and those that end
// it, port failures, the command line and a semaphore name already taken.
#include "scenario.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

// Expectations are chains of steps laid out by phase, a line each.
// clang-format off

using support::Outcome;

const Outcome STOPPED = Outcome::killedBy(SIGTERM);
const std::string CANT_READ = "Can't get DCD state\r\n";
const std::string PORT = "/dev/tty USB9"; // passed on exactly, space and all

struct Publish {
    bool post; // else reset
    unsigned rc;
    bool tolerated;
};

std::string publishName(const testing::TestParamInfo<Publish>& info)
{
    return std::string(info.param.post ? "Post" : "Reset") +
        std::to_string(info.param.rc);
}

void PrintTo(const Publish& p, std::ostream* os)
{
    *os << (p.post ? "post " : "reset ") << p.rc;
}

class PublishResult : public testing::TestWithParam<Publish> {};

// A tolerated result lets the monitor go on to the next change; any other
// ends it: report after the line report, semaphore closed, port closed,
// and only then, at process end, the report reaches standard output.
TEST_P(PublishResult, GoesOnOrReportsAndReturns3)
{
    const Publish& p = GetParam();
    std::string rc = std::to_string(p.rc);
    std::string scenario;
    Expect e;
    if (p.post) {
        scenario = "dcd 0 off\ndcd 2500 on\npostfail 1 " + rc + "\n";
        e.start().poll(0).out(CHECKING).confirmOff(10).showFree().post(p.rc);
        if (p.tolerated)
            e.poll(0x80).showBusy().reset(300).stop();
    } else {
        scenario = "dcd 0 on\ndcd 2000 off\nresetfail 1 " + rc + "\n";
        e.start().poll(0x80).showBusy().reset(p.rc);
        if (p.tolerated)
            e.poll(0).out(CHECKING).confirmOff(10).showFree().post(0).stop();
    }
    if (!p.tolerated) {
        e.closeSem().closePort().out(
            std::string(p.post ? "DosPostEventSem" : "DosResetEventSem") +
            " error: " + rc + "\r\n");
    }
    checkRun(runSim(scenario + "end 2500\n"), e,
             p.tolerated ? STOPPED : Outcome::exited(3));
}

INSTANTIATE_TEST_SUITE_P(
    Codes, PublishResult,
    testing::Values(Publish{true, 6, false}, Publish{true, 298, true},
                    Publish{true, 299, true}, Publish{true, 300, false},
                    Publish{true, 4294967295u, false},
                    Publish{false, 6, false}, Publish{false, 300, true},
                    Publish{false, 299, false}, Publish{false, 87, false}),
    publishName);

// The name held elsewhere: creation fails, the handle stays 0 and the
// first publication, whichever it is, fails with ERROR_INVALID_HANDLE.
TEST(SemaphoreTaken, FirstPublicationReportsInvalidHandle)
{
    {
        SCOPED_TRACE("busy first");
        checkRun(runSim("createfail 285\ndcd 0 on\nend 5000\n"),
                 Expect().opened().create(285).poll(0x80).showBusy()
                     .reset(6, 0).closeSem(6, 0).closePort()
                     .out("DosResetEventSem error: 6\r\n"),
                 Outcome::exited(3));
    }
    {
        SCOPED_TRACE("free first");
        checkRun(runSim("createfail 285\ndcd 0 off\nend 5000\n"),
                 Expect().opened().create(285).poll(0).out(CHECKING)
                     .confirmOff(10).showFree().post(6, 0).closeSem(6, 0)
                     .closePort().out("DosPostEventSem error: 6\r\n"),
                 Outcome::exited(3));
    }
}


std::vector<ScenarioCase> portFailures()
{
    Expect busy = Expect().start(PORT).poll(0x80).showBusy().reset(300);
    return {
        {"Open", "open 110\n",
         Expect().openFails(PORT, 110).err("Can't open ").err(PORT)
             .err(", exiting\r\n")},
        {"FirstReading", "ioctlfail 1 22\n",
         Expect().start(PORT).sleep(1000).readFails(22).err(CANT_READ)},
        {"MainReading", "dcd 0 on\nioctlfail 2 31\n",
         Expect(busy).sleep(1000).readFails(31).err(CANT_READ)},
        {"ConfirmationRead", "dcd 0 on\ndcd 2000 off\nioctlfail 4 31\n",
         Expect(busy).poll(0).out(CHECKING).read(0).sleep(50).readFails(31)
             .err(CANT_READ)},
    };
}

class PortFails : public testing::TestWithParam<ScenarioCase> {};

// The text on standard error after all status output, then exit status 2
// with nothing more written and no report of a crash.  The exit path may
// close an open port (comPort's destructor), nothing else.
TEST_P(PortFails, TextOnStderrThenExit2)
{
    const ScenarioCase& c = GetParam();
    Expect closed = Expect(c.expect).closePort();
    SimResult r = runSim(c.scenario + "end 5000\n", {PORT});
    checkRun(r, r.log == closed.text() ? closed : c.expect,
             Outcome::exited(2));
}

INSTANTIATE_TEST_SUITE_P(Failures, PortFails,
                         testing::ValuesIn(portFailures()), caseName);

TEST(CommandLine, MissingPortNameIsUsageAndExit1)
{
    checkRun(runSim("end 5000\n", {}),
             Expect().err("Com port name must be given at command line\r\n"),
             Outcome::exited(1));
}

TEST(CommandLine, OnlyTheFirstArgumentIsUsed)
{
    checkRun(runSim("dcd 0 on\nend 1000\n", {"COM2", "COM3", "-x"}),
             Expect().start("COM2").poll(0x80).showBusy().reset(300).stop(),
             STOPPED);
}
// clang-format on

} // namespace
