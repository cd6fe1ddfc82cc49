#include "scenario.h"

#include "sim/sim_log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

const std::string CHECKING = "Checking busy -> free transition...\r";
const std::string DIALING = "Dialing detected, line still busy.\r";
const std::string LINE_IS = "Line is ";
const std::string BUSY_TEXT = "occupied (DCD ON)" + std::string(32, ' ') + "\r";
const std::string FREE_TEXT = "free (dcd off)" + std::string(35, ' ') + "\r";

static std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

SimResult runSim(const std::string& scenario,
                 const std::vector<std::string>& args)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp ? tmp : "/tmp") + "/dcd_sim.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + dir);
    std::string scenarioPath = dir + "/scenario";
    std::string logPath = dir + "/log";
    std::ofstream(scenarioPath) << scenario;
    std::vector<std::string> argv{DCD_TRACKER_SIM};
    argv.insert(argv.end(), args.begin(), args.end());
    SimResult r{support::run({argv,
                              {"DCD_SIM_SCENARIO=" + scenarioPath,
                               "DCD_SIM_LOG=" + logPath},
                              {}},
                             std::chrono::seconds(10)),
                slurp(logPath)};
    unlink(scenarioPath.c_str());
    unlink(logPath.c_str());
    rmdir(dir.c_str());
    return r;
}

Expect& Expect::add(const std::string& line)
{
    log += "t=" + std::to_string(t) + " " + line + "\n";
    return *this;
}

Expect& Expect::start(const std::string& port)
{
    return opened(port).create();
}

Expect& Expect::opened(const std::string& port)
{
    return add("open " + simQuote(port) +
               " hf=set action=set cb=0 attr=0x0"
               " flags=0x1 mode=0x42 ea=null -> 0 hf=5");
}

Expect& Expect::openFails(const std::string& port, unsigned rc)
{
    return add("open " + simQuote(port) +
               " hf=set action=set cb=0 attr=0x0"
               " flags=0x1 mode=0x42 ea=null -> " +
               std::to_string(rc));
}

Expect& Expect::create(unsigned rc)
{
    std::string line = "create \"\\\\sem32\\\\dcd_tracker\" hev=set attr=0"
                       " state=0 -> " +
                       std::to_string(rc);
    return add(rc == 0 ? line + " hev=1" : line);
}

Expect& Expect::sleep(unsigned ms)
{
    add("sleep " + std::to_string(ms));
    t += ms;
    return *this;
}

static const char* QUERY =
    "ioctl hf=5 cat=1 fn=0x67 parm=null,0,null data=set,1,set -> ";

Expect& Expect::read(unsigned byte)
{
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", byte);
    return add(QUERY + std::string("0 ") + hex);
}

Expect& Expect::readFails(unsigned rc)
{
    return add(QUERY + std::to_string(rc));
}

Expect& Expect::poll(unsigned byte)
{
    return sleep(1000).read(byte);
}

Expect& Expect::confirmOff(unsigned n, unsigned byte)
{
    for (unsigned i = 0; i < n; i++)
        read(byte).sleep(50);
    return *this;
}

Expect& Expect::out(const std::string& bytes)
{
    out1 += bytes;
    return add("write 1 " + simQuote(bytes));
}

Expect& Expect::outFails(const std::string& bytes, unsigned rc)
{
    return add("write 1 " + simQuote(bytes) + " -> " + std::to_string(rc));
}

Expect& Expect::err(const std::string& bytes)
{
    out2 += bytes;
    return add("write 2 " + simQuote(bytes));
}

Expect& Expect::reset(unsigned rc, unsigned hev)
{
    return add("reset " + std::to_string(hev) + " count=set -> " +
               std::to_string(rc));
}

Expect& Expect::post(unsigned rc, unsigned hev)
{
    return add("post " + std::to_string(hev) + " -> " + std::to_string(rc));
}

Expect& Expect::closeSem(unsigned rc, unsigned hev)
{
    return add("closesem " + std::to_string(hev) + " -> " + std::to_string(rc));
}

Expect& Expect::closePort()
{
    return add("close 5 -> 0");
}

Expect& Expect::stop()
{
    add("sleep 1000");
    return add("end");
}

void checkRun(const SimResult& r, const Expect& e,
              const support::Outcome& outcome)
{
    EXPECT_EQ(r.log, e.text());
    EXPECT_EQ(r.child.out, e.stdoutBytes());
    EXPECT_EQ(r.child.err, e.stderrBytes());
    EXPECT_EQ(r.child.outcome, outcome);
}

std::string caseName(const testing::TestParamInfo<ScenarioCase>& info)
{
    return info.param.name;
}

void PrintTo(const ScenarioCase& c, std::ostream* os)
{
    *os << c.name;
}
