// bench_support.cpp - see bench_support.h.

#include "bench_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <grp.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace bench {

bool becomeUser(uid_t uid)
{
    gid_t gid = static_cast<gid_t>(uid);
    return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
           setresuid(uid, uid, uid) == 0;
}

void bump(uint32_t* word)
{
    std::atomic_ref<uint32_t>(*word).fetch_add(1);
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void awaitChange(uint32_t* word, uint32_t seen)
{
    std::atomic_ref<uint32_t> w(*word);
    while (w.load() == seen)
        syscall(SYS_futex, word, FUTEX_WAIT, seen, nullptr, nullptr, 0);
}

int64_t monoNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool awaitChangeFor(uint32_t* word, uint32_t seen, int ms)
{
    std::atomic_ref<uint32_t> w(*word);
    int64_t end = monoNs() + int64_t(ms) * 1000000;
    while (w.load() == seen) {
        int64_t left = end - monoNs();
        if (left <= 0)
            return false;
        timespec rel = {time_t(left / 1000000000), long(left % 1000000000)};
        syscall(SYS_futex, word, FUTEX_WAIT, seen, &rel, nullptr, 0);
    }
    return true;
}

namespace {

std::string procText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

long field(const std::string& status, const char* name)
{
    size_t at = status.find(name);
    return at == std::string::npos
               ? -1
               : std::strtol(status.c_str() + at + strlen(name), nullptr, 10);
}

} // namespace

std::vector<Task> tasksOf(pid_t pid)
{
    std::vector<Task> tasks;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return tasks;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string base = dir + "/" + e->d_name;
        std::string status = procText(base + "/status");
        size_t state = status.find("State:");
        Task t = {};
        t.tid = static_cast<pid_t>(std::atol(e->d_name));
        t.state = state == std::string::npos
                      ? '?'
                      : status[status.find_first_not_of(" \t", state + 6)];
        t.voluntary = field(status, "\nvoluntary_ctxt_switches:");
        t.involuntary = field(status, "\nnonvoluntary_ctxt_switches:");
        // "running", or the number and arguments; -1 outside a call.
        std::string call = procText(base + "/syscall");
        t.sysno = call.empty() || call[0] == 'r' ? -1 : std::atol(call.c_str());
        tasks.push_back(t);
    }
    closedir(d);
    std::sort(tasks.begin(), tasks.end(),
              [](const Task& a, const Task& b) { return a.tid < b.tid; });
    return tasks;
}

bool awaitAsleep(pid_t pid, pid_t tid, long sysno, int ms)
{
    int64_t end = monoNs() + int64_t(ms) * 1000000;
    while (monoNs() < end) {
        std::vector<Task> tasks = tasksOf(pid);
        bool asleep = !tasks.empty();
        for (const Task& t : tasks)
            asleep = asleep && t.state == 'S' &&
                     (t.tid != tid || t.sysno == sysno);
        if (asleep)
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

namespace {

std::map<std::string, std::vector<double>>& samples()
{
    static std::map<std::string, std::vector<double>> all;
    return all;
}

} // namespace

void noteSample(const std::string& key, double value)
{
    samples()[key].push_back(value);
}

const std::vector<double>& samplesOf(const std::string& key)
{
    return samples()[key];
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace bench
