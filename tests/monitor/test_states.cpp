// The monitor's reported state over scripted DCD levels: every transition,
// the busy-to-free confirmation and its timing, and the status display.
#include "scenario.h"
#include "sim/sim_log.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

// Expectations are chains of steps laid out by phase, a line each.
// clang-format off

using support::Outcome;

const Outcome STOPPED = Outcome::killedBy(SIGTERM);

// Reached BUSY at t=1000 (the first reset finds the new semaphore reset).
Expect busy()
{
    return Expect().start().poll(0x80).showBusy().reset(300);
}

// Reached FREE at t=1500 after a full confirmation.
Expect freed()
{
    return Expect().start().poll(0).out(CHECKING).confirmOff(10).showFree()
        .post(0);
}

std::vector<ScenarioCase> transitions()
{
    return {
        {"InitialOn", "dcd 0 on\nend 1000\n", busy().stop()},
        {"InitialOffDcdBack", "dcd 0 off\ndcd 1100 on\nend 2000\n",
         Expect().start().poll(0).out(CHECKING).confirmOff(2).read(0x80)
             .out(DIALING).showBusy().reset(300).stop()},
        {"InitialOffConfirmed", "dcd 0 off\nend 1500\n", freed().stop()},
        {"BusyOn", "dcd 0 on\nend 2000\n", busy().poll(0x80).stop()},
        {"BusyOffDcdBack", "dcd 0 on\ndcd 2000 off\ndcd 2100 on\nend 2100\n",
         busy().poll(0).out(CHECKING).confirmOff(2).read(0x80).out(DIALING)
             .stop()},
        {"BusyOffConfirmed", "dcd 0 on\ndcd 2000 off\nend 2500\n",
         busy().poll(0).out(CHECKING).confirmOff(10).showFree().post(0)
             .stop()},
        {"FreeOn", "dcd 0 off\ndcd 2500 on\nend 2500\n",
         freed().poll(0x80).showBusy().reset(0).stop()},
        {"FreeOff", "dcd 0 off\nend 2500\n", freed().poll(0).stop()},
    };
}

class Transition : public testing::TestWithParam<ScenarioCase> {};

TEST_P(Transition, ShowsAndPublishesExactly)
{
    const ScenarioCase& c = GetParam();
    checkRun(runSim(c.scenario), c.expect, STOPPED);
}

INSTANTIATE_TEST_SUITE_P(StateTable, Transition,
                         testing::ValuesIn(transitions()), caseName);

// DCD back at the first, a middle and the last of the ten reads: the
// dialing text at once, no further read, state and semaphore untouched.
class DcdBack : public testing::TestWithParam<unsigned> {};

TEST_P(DcdBack, EndsConfirmationAtThatRead)
{
    unsigned k = GetParam();
    std::string scenario = "dcd 0 on\ndcd 2000 off\ndcd 2600 on\n"
                           "read " + std::to_string(2 + k) + " on\n"
                           "end 3500\n";
    Expect e = busy().poll(0).out(CHECKING).confirmOff(k - 1).read(0x80)
        .out(DIALING).poll(0x80).stop();
    checkRun(runSim(scenario), e, STOPPED);
}

INSTANTIATE_TEST_SUITE_P(Confirmation, DcdBack, testing::Values(1u, 5u, 10u));

TEST(Blip, OnAtOnePollWhileFreeIsReportedThenConfirmedAway)
{
    Expect e = freed().poll(0x80).showBusy().reset(0)
        .poll(0).out(CHECKING).confirmOff(10).showFree().post(0).stop();
    checkRun(runSim("dcd 0 off\ndcd 2500 on\ndcd 2501 off\nend 4000\n"), e,
             STOPPED);
}

TEST(Blip, OffAtSinglePollsWhileBusyOnlyShowsDialing)
{
    Expect e = busy()
        .poll(0).out(CHECKING).read(0x80).out(DIALING)
        .poll(0).out(CHECKING).read(0x80).out(DIALING).stop();
    checkRun(runSim("dcd 0 on\nread 2 off\nread 4 off\nend 3000\n"), e,
             STOPPED);
}

// Only bit 7 of the modem input byte is DCD.
class ModemByte : public testing::TestWithParam<unsigned> {};

TEST_P(ModemByte, OnlyBit7Counts)
{
    unsigned byte = GetParam();
    Expect e = Expect().start().poll(byte);
    if (byte & 0x80)
        e.showBusy().reset(300);
    else
        e.out(CHECKING).confirmOff(10, byte).showFree().post(0);
    checkRun(runSim("dcd 0 " + std::to_string(byte) + "\nend 1500\n"),
             e.stop(), STOPPED);
}

INSTANTIATE_TEST_SUITE_P(Bits, ModemByte,
                         testing::Values(0x80u, 0x90u, 0xf0u, 0xffu, 0x00u,
                                         0x70u, 0x7fu));

// Each report covers any earlier status text: 8 + 50 bytes, one write.
TEST(Texts, ReportsAreFiftyEightBytesInOneWrite)
{
    for (const char* level : {"on", "off"}) {
        SCOPED_TRACE(level);
        SimResult r = runSim("dcd 0 " + std::string(level) + "\nend 1500\n");
        size_t at = r.child.out.rfind("Line is ");
        ASSERT_NE(at, std::string::npos);
        std::string report = r.child.out.substr(at);
        EXPECT_EQ(report.size(), 58u);
        EXPECT_NE(r.log.find(" write 1 " + simQuote(report) + "\n"),
                  std::string::npos);
    }
}

// An outside stop ends the process by the signal's default action with
// nothing written: no handler, nothing pending on standard output.
TEST(Stop, DefaultHandlingOfOutsideStops)
{
    const std::pair<const char*, int> stops[] = {
        {"TERM", SIGTERM}, {"INT", SIGINT}, {"HUP", SIGHUP}};
    for (auto [name, sig] : stops) {
        SCOPED_TRACE(name);
        checkRun(runSim("dcd 0 on\nend 2000 " + std::string(name) + "\n"),
                 busy().poll(0x80).stop(), Outcome::killedBy(sig));
    }
}

TEST(Output, RefusedWriteIsSilentAndTheMonitorGoesOn)
{
    Expect e = Expect().start().poll(0x80)
        .outFails(LINE_IS + BUSY_TEXT, 109).reset(300)
        .poll(0).out(CHECKING).confirmOff(10).showFree().post(0).stop();
    checkRun(runSim("writefail 1 109\ndcd 0 on\ndcd 2000 off\nend 2500\n"), e,
             STOPPED);
}
// clang-format on

} // namespace
