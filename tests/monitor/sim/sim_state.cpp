#include "sim_state.h"

#include "sim_log.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

static uint64_t number(const std::string& word, const std::string& line)
{
    if (word.empty())
        simFatal("missing number: " + line);
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(word.c_str(), &end, 0);
    if (errno != 0 || *end != '\0')
        simFatal("bad number: " + line);
    return v;
}

static APIRET code(const std::string& word, const std::string& line)
{
    uint64_t v = number(word, line);
    if (v > UINT32_MAX)
        simFatal("code out of range: " + line);
    return static_cast<APIRET>(v);
}

static UCHAR level(const std::string& word, const std::string& line)
{
    if (word == "on")
        return DCD_ON;
    if (word == "off")
        return 0;
    uint64_t v = number(word, line);
    if (v > 0xff)
        simFatal("modem byte out of range: " + line);
    return static_cast<UCHAR>(v);
}

static int signalNamed(const std::string& word, const std::string& line)
{
    if (word.empty() || word == "TERM")
        return SIGTERM;
    if (word == "INT")
        return SIGINT;
    if (word == "HUP")
        return SIGHUP;
    simFatal("bad signal: " + line);
}

static void directive(SimState& s, const std::string& line)
{
    std::istringstream in(line);
    std::string key, a, b, extra;
    in >> key >> a >> b >> extra;
    if (!extra.empty())
        simFatal("too many words: " + line);
    if (key == "open")
        s.openRc = code(a, line);
    else if (key == "dcd")
        s.dcd.emplace_back(number(a, line), level(b, line));
    else if (key == "read")
        s.readLevel[code(a, line)] = level(b, line);
    else if (key == "ioctlfail")
        s.ioctlFail[code(a, line)] = code(b, line);
    else if (key == "createfail")
        s.createRc = code(a, line);
    else if (key == "postfail")
        s.postFail[code(a, line)] = code(b, line);
    else if (key == "resetfail")
        s.resetFail[code(a, line)] = code(b, line);
    else if (key == "writefail")
        s.writeFail[code(a, line)] = code(b, line);
    else if (key == "end") {
        s.haveEnd = true;
        s.end = number(a, line);
        s.endSignal = signalNamed(b, line);
    } else
        simFatal("unknown directive: " + line);
}

static SimState* load()
{
    const char* path = std::getenv("DCD_SIM_SCENARIO");
    if (path == nullptr)
        simFatal("DCD_SIM_SCENARIO not set");
    std::ifstream in(path);
    if (!in)
        simFatal(std::string("cannot read scenario ") + path);
    auto* s = new SimState;
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        if (line.find_first_not_of(" \t") != std::string::npos)
            directive(*s, line);
    }
    std::stable_sort(s->dcd.begin(), s->dcd.end(),
                     [](auto& x, auto& y) { return x.first < y.first; });
    return s;
}

SimState& simState()
{
    // Never freed and reachable from here, so leak checkers stay quiet.
    static SimState* s = load();
    return *s;
}

UCHAR simModemAt(const SimState& s)
{
    UCHAR byte = 0;
    for (auto& [t, b] : s.dcd)
        if (t <= s.now)
            byte = b;
    return byte;
}

bool simInjected(const std::map<unsigned, APIRET>& m, unsigned n, APIRET& rc)
{
    auto it = m.find(n);
    if (it == m.end())
        return false;
    rc = it->second;
    return true;
}
