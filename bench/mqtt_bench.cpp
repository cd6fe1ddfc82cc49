// mqtt_bench.cpp - evsem-mqtt beside libmosquitto alone, on a mosquitto
// broker of the benchmark's own on 127.0.0.1, all in one run so that the
// ratios share one machine state:
//
// 1. the latency from a post or reset of the semaphore (this process is
//    its owner) to a subscriber's receipt of PREFIX/state, against a
//    publisher client of this process sending the same payloads, QoS 1 and
//    retained, to the same subscriber: once writing from the publishing
//    thread itself (the floor), once through a network thread of
//    libmosquitto's as the bridge's publish goes; the three interleave;
// 2. the idle bridge's context switches, all its threads, against the
//    keepalive exchanges it owes the broker, then strace -f -c over a
//    second spell as a cross-check;
// 3. the bridge's resident memory against an idle mosquitto_sub's;
// 4. many bridges on the broker, each line changing on a schedule: lost
//    and misordered states, and the latency's quantiles under that load;
// 5. the time from SIGTERM to the bridge's end, connected (beside
//    mosquitto_sub's), connecting to an address that drops every SYN, and
//    between two attempts.
//
// Targets are printed beside the figures and checked by none; a lost or
// wrong message, or a bridge that dies, makes the exit status 1.

#include "bench_support.h"
#include "doscalls.h"
#include "mqtt_lines.h"

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

#ifndef EVSEM_MQTT
#define EVSEM_MQTT "evsem-mqtt"
#endif
#ifndef MOSQUITTO_BROKER
#define MOSQUITTO_BROKER "mosquitto"
#endif
#ifndef MOSQUITTO_SUB
#define MOSQUITTO_SUB "mosquitto_sub"
#endif

const char* const HOST = "127.0.0.1";
constexpr int RECEIPT_MS = 2000; // longer than this is a lost message

struct Config {
    std::string bridge = EVSEM_MQTT;
    std::string broker = MOSQUITTO_BROKER;
    std::string sub = MOSQUITTO_SUB;
    int rounds = 200;
    int idleS = 10;
    int keepalive = 5;
    int many = 100;         // bridges; 0: none
    int manyS = 30;         // for so long
    int manyPeriodMs = 100; // each line changes so often
};

using Clock = std::chrono::steady_clock;

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeText(const std::string& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    return bool(out);
}

// ---- Children -------------------------------------------------------------

std::vector<pid_t> children;

// stdout and stderr to files or terminals (empty: inherited); PATH
// searched.
pid_t spawn(const std::vector<std::string>& args, const std::string& out,
            const std::string& err)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY;
    if (!out.empty())
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), flags, 0644);
    if (!err.empty())
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), flags, 0644);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        fprintf(stderr, "mqtt_bench: %s: %s\n", argv[0], strerror(rc));
        return -1;
    }
    children.push_back(pid);
    return pid;
}

// Not reaped, so that its number cannot go to another process meanwhile.
bool alive(pid_t pid)
{
    siginfo_t info = {};
    return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

// The exit status, or -1 when it had to be killed after ms.
int stopChild(pid_t pid, int sig, int ms)
{
    if (pid <= 0)
        return -1;
    children.erase(std::remove(children.begin(), children.end(), pid),
                   children.end());
    kill(pid, sig);
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    int status = 0;
    while (Clock::now() < end) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status)
                                     : 128 + WTERMSIG(status);
        sleepMs(5);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// From SIGTERM to its end, in ms; -1 when it had to be killed after 5 s.
double stopMs(pid_t pid)
{
    children.erase(std::remove(children.begin(), children.end(), pid),
                   children.end());
    auto start = Clock::now();
    kill(pid, SIGTERM);
    while (Clock::now() - start < std::chrono::seconds(5)) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return std::chrono::duration<double, std::milli>(Clock::now() -
                                                             start)
                .count();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

void stopAll()
{
    while (!children.empty())
        stopChild(children.back(), SIGTERM, 2000);
}

// ---- The broker -----------------------------------------------------------

int freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

bool accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = fd >= 0 &&
              connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// The port it listens on, or -1.  A free port can be taken between the
// look and the broker's bind: then another one.
int startBroker(const Config& cfg, const std::string& dir, pid_t& pid)
{
    for (int attempt = 0; attempt < 3; attempt++) {
        int port = freePort();
        std::string conf = dir + "/mosquitto.conf";
        // Logs to stderr, a file of ours: the broker may drop root for a
        // user that could not write in our directory.
        if (port < 0 ||
            !writeText(conf, "listener " + std::to_string(port) + " " + HOST +
                                 "\nallow_anonymous true\n"
                                 "persistence false\n"
                                 "log_dest stderr\n"
                                 "log_type error\nlog_type warning\n"))
            return -1;
        pid = spawn({cfg.broker, "-c", conf}, "", dir + "/mosquitto.log");
        if (pid < 0)
            return -1;
        auto end = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < end && alive(pid)) {
            if (accepts(port))
                return port;
            sleepMs(10);
        }
        stopChild(pid, SIGTERM, 1000);
        fprintf(stderr, "mqtt_bench: the broker did not start on %d:\n%s", port,
                readText(dir + "/mosquitto.log").c_str());
    }
    return -1;
}

// ---- Clients of libmosquitto ----------------------------------------------

struct Message {
    std::string topic;
    std::string payload;
    int64_t at; // receipt, bench::monoNs()
};

// Everything under a pattern, stamped in the network thread's callback.
class Subscriber {
public:
    ~Subscriber() { close(); }

    void close()
    {
        if (m != nullptr) {
            mosquitto_disconnect(m);
            mosquitto_loop_stop(m, false);
            mosquitto_destroy(m);
            m = nullptr;
        }
    }

    bool start(int port, const std::string& pattern)
    {
        this->pattern = pattern;
        m = mosquitto_new(nullptr, true, this);
        if (m == nullptr)
            return false;
        mosquitto_connect_callback_set(m, [](mosquitto* m, void* self, int rc) {
            auto* s = static_cast<Subscriber*>(self);
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, s->pattern.c_str(), 1);
        });
        mosquitto_subscribe_callback_set(
            m, [](mosquitto*, void* self, int, int, const int*) {
                auto* s = static_cast<Subscriber*>(self);
                std::lock_guard<std::mutex> g(s->lock);
                s->subscribed = true;
                s->cv.notify_all();
            });
        mosquitto_message_callback_set(
            m, [](mosquitto*, void* self, const mosquitto_message* msg) {
                int64_t at = bench::monoNs();
                auto* s = static_cast<Subscriber*>(self);
                std::lock_guard<std::mutex> g(s->lock);
                s->inbox.push_back(
                    {msg->topic,
                     std::string(static_cast<const char*>(msg->payload),
                                 msg->payloadlen),
                     at});
                s->cv.notify_all();
            });
        if (mosquitto_connect(m, HOST, port, 60) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS)
            return false;
        std::unique_lock<std::mutex> g(lock);
        return cv.wait_for(g, std::chrono::seconds(5),
                           [this] { return subscribed; });
    }

    // The receipt of payload on topic, or -1 after ms.  Anything else on
    // topic meanwhile is counted as wrong.
    int64_t await(const std::string& topic, const std::string& payload, int ms)
    {
        std::unique_lock<std::mutex> g(lock);
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (; seen < inbox.size(); seen++) {
                const Message& msg = inbox[seen];
                if (msg.topic != topic)
                    continue;
                if (msg.payload == payload)
                    return inbox[seen++].at;
                wrong.push_back(msg.topic + " " + msg.payload);
            }
            if (cv.wait_until(g, end) == std::cv_status::timeout &&
                seen == inbox.size())
                return -1;
        }
    }

    // Messages not yet looked at, on topic (all topics when empty).
    std::vector<Message> unread(const std::string& topic)
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<Message> out;
        for (; seen < inbox.size(); seen++)
            if (topic.empty() || inbox[seen].topic == topic)
                out.push_back(inbox[seen]);
        return out;
    }

    std::vector<std::string> wrong;

private:
    mosquitto* m = nullptr;
    std::string pattern;
    std::mutex lock;
    std::condition_variable cv;
    bool subscribed = false;
    std::vector<Message> inbox;
    size_t seen = 0;
};

// A publisher of libmosquitto alone.  Direct: no network thread, the
// publishing thread writes the packet itself and reads the PUBACK after
// the measure.  Threaded: libmosquitto's own network thread writes it,
// woken by the publishing thread, as in the bridge.
class Publisher {
public:
    explicit Publisher(bool threaded) : threaded(threaded) {}
    ~Publisher() { close(); }

    void close()
    {
        if (m != nullptr) {
            mosquitto_disconnect(m);
            if (threaded)
                mosquitto_loop_stop(m, false);
            mosquitto_destroy(m);
            m = nullptr;
        }
    }

    bool start(int port)
    {
        m = mosquitto_new(nullptr, true, this);
        if (m == nullptr)
            return false;
        mosquitto_connect_callback_set(m, [](mosquitto*, void* self, int rc) {
            auto* p = static_cast<Publisher*>(self);
            std::lock_guard<std::mutex> g(p->lock);
            p->connected = rc == 0;
            p->cv.notify_all();
        });
        mosquitto_publish_callback_set(m, [](mosquitto*, void* self, int mid) {
            auto* p = static_cast<Publisher*>(self);
            std::lock_guard<std::mutex> g(p->lock);
            p->acked = mid;
            p->cv.notify_all();
        });
        if (mosquitto_connect(m, HOST, port, 60) != MOSQ_ERR_SUCCESS)
            return false;
        if (threaded) {
            if (mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS)
                return false;
            std::unique_lock<std::mutex> g(lock);
            return cv.wait_for(g, std::chrono::seconds(5),
                               [this] { return connected; });
        }
        auto end = Clock::now() + std::chrono::seconds(5);
        while (!connected && Clock::now() < end)
            if (mosquitto_loop(m, 100, 1) != MOSQ_ERR_SUCCESS)
                return false;
        return connected;
    }

    bool publish(const std::string& topic, const std::string& payload)
    {
        return mosquitto_publish(m, &mid, topic.c_str(),
                                 static_cast<int>(payload.size()),
                                 payload.data(), 1, true) == MOSQ_ERR_SUCCESS;
    }

    // The PUBACK of the last publish; false after ms.
    bool settle(int ms)
    {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        if (threaded) {
            std::unique_lock<std::mutex> g(lock);
            return cv.wait_until(g, end, [this] { return acked == mid; });
        }
        while (acked != mid && Clock::now() < end)
            if (mosquitto_loop(m, 10, 1) != MOSQ_ERR_SUCCESS)
                return false;
        return acked == mid;
    }

private:
    bool threaded;
    mosquitto* m = nullptr;
    std::mutex lock;
    std::condition_variable cv;
    bool connected = false;
    int mid = 0;
    int acked = -1;
};

// ---- What /proc says of a process -----------------------------------------

long switchesOf(const std::vector<bench::Task>& tasks)
{
    long n = 0;
    for (const bench::Task& t : tasks)
        n += t.voluntary + t.involuntary;
    return n;
}

// Every thread of pid sleeping, twice in a row; false after ms.
bool allAsleep(pid_t pid, int ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    int row = 0;
    while (Clock::now() < end) {
        std::vector<bench::Task> tasks = bench::tasksOf(pid);
        bool asleep = !tasks.empty();
        for (const bench::Task& t : tasks)
            asleep = asleep && t.state == 'S';
        row = asleep ? row + 1 : 0;
        if (row == 2)
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// Every thread of pid traced; false after ms.
bool allTraced(pid_t pid, int ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        std::vector<bench::Task> tasks = bench::tasksOf(pid);
        bool traced = !tasks.empty();
        for (const bench::Task& t : tasks) {
            std::string st = readText("/proc/" + std::to_string(pid) +
                                      "/task/" + std::to_string(t.tid) +
                                      "/status");
            size_t at = st.find("\nTracerPid:");
            traced = traced && at != std::string::npos &&
                     std::atol(st.c_str() + at + 11) != 0;
        }
        if (traced)
            return true;
        sleepMs(5);
    }
    return false;
}

// A field in kB of a /proc file, -1 if absent.
long kbOf(const std::string& text, const char* name)
{
    size_t at = text.find(std::string("\n") + name);
    if (at == std::string::npos && text.rfind(name, 0) == 0)
        at = 0;
    else if (at != std::string::npos)
        at++;
    else
        return -1;
    return std::atol(text.c_str() + at + strlen(name));
}

struct Memory {
    long rss = -1, pss = -1, priv = -1; // kB
};

Memory memoryOf(pid_t pid)
{
    std::string base = "/proc/" + std::to_string(pid);
    std::string status = readText(base + "/status");
    std::string rollup = readText(base + "/smaps_rollup");
    Memory mem;
    mem.rss = kbOf(status, "VmRSS:");
    mem.pss = kbOf(rollup, "Pss:");
    long clean = kbOf(rollup, "Private_Clean:");
    long dirty = kbOf(rollup, "Private_Dirty:");
    if (clean >= 0 && dirty >= 0)
        mem.priv = clean + dirty;
    return mem;
}

// ---- The figures ----------------------------------------------------------

struct Path {
    const char* what;
    std::vector<double> us;
    int lost = 0;
};

double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

void printPath(const Path& p)
{
    printf("  %-38s median %7.1f us  p90 %7.1f  most %7.1f  (%zu, %d lost)\n",
           p.what, bench::median(p.us), quantile(p.us, 0.9),
           p.us.empty() ? 0.0 : *std::max_element(p.us.begin(), p.us.end()),
           p.us.size(), p.lost);
}

// strace -c's table: calls by system call, and the total.
std::vector<std::pair<std::string, long>> straceCalls(const std::string& text)
{
    std::vector<std::pair<std::string, long>> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string s; words >> s;)
            w.push_back(s);
        // "% time seconds usecs/call calls [errors] syscall"
        if (w.size() < 5 || w[0] == "%" || w[0][0] == '-')
            continue;
        rows.push_back({w.back(), std::atol(w[3].c_str())});
    }
    return rows;
}

bool parseArgs(int argc, char** argv, Config& cfg)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&](const char* opt) -> const char* {
            return a == opt && i + 1 < argc ? argv[++i] : nullptr;
        };
        const char* v;
        if ((v = value("--bridge")))
            cfg.bridge = v;
        else if ((v = value("--broker")))
            cfg.broker = v;
        else if ((v = value("--sub")))
            cfg.sub = v;
        else if ((v = value("--rounds")))
            cfg.rounds = std::max(1, std::atoi(v));
        else if ((v = value("--idle")))
            cfg.idleS = std::max(1, std::atoi(v));
        else if ((v = value("--keepalive")))
            cfg.keepalive = std::max(5, std::atoi(v));
        else if ((v = value("--many")))
            cfg.many = std::max(0, std::atoi(v));
        else if ((v = value("--many-seconds")))
            cfg.manyS = std::max(1, std::atoi(v));
        else if ((v = value("--many-period-ms")))
            cfg.manyPeriodMs = std::max(10, std::atoi(v));
        else {
            fprintf(stderr, "usage: mqtt_bench [--rounds N] [--idle SECONDS] "
                            "[--keepalive SECONDS]\n"
                            "                  [--many BRIDGES] "
                            "[--many-seconds S] [--many-period-ms MS]\n"
                            "                  [--bridge evsem-mqtt] [--broker "
                            "mosquitto] [--sub mosquitto_sub]\n");
            return false;
        }
    }
    return true;
}

class Bench {
public:
    Bench(const Config& cfg, ManyLines* lines) : cfg(cfg), lines(lines) {}
    ~Bench()
    {
        // The clients before the broker they would call again.
        sub.close();
        direct.close();
        threaded.close();
        stopAll();
        if (hev != 0)
            DosCloseEventSem(hev);
        if (!dir.empty() && keepDir)
            fprintf(stderr, "mqtt_bench: the logs are in %s\n", dir.c_str());
        else if (!dir.empty()) {
            for (const char* f : {"/mosquitto.conf", "/mosquitto.log",
                                  "/bridge.log", "/strace.out"})
                unlink((dir + f).c_str());
            for (int i = 0; i < cfg.many; i++)
                unlink(manyLog(i).c_str());
            rmdir(dir.c_str());
        }
    }

    int run();

private:
    bool setUp();
    bool latency();
    void idle();
    void memory();
    void strace();
    void many();
    void stops();
    bool bridgeAlive();
    std::string manyLog(int i) const
    {
        return dir + "/many." + std::to_string(i) + ".log";
    }

    Config cfg;
    ManyLines* lines;
    std::string dir;
    bool keepDir = false;
    int port = -1;
    pid_t broker = -1, bridge = -1;
    HEV hev = 0;
    std::string prefix;
    std::string startWords;
    Subscriber sub;
    Publisher direct{false};
    Publisher threaded{true};
    bool failed = false;
};

bool Bench::bridgeAlive()
{
    if (alive(bridge))
        return true;
    fprintf(stderr, "mqtt_bench: evsem-mqtt has ended:\n%s",
            readText(dir + "/bridge.log").c_str());
    failed = keepDir = true;
    return false;
}

bool Bench::setUp()
{
    char tmpl[] = "/tmp/mqtt_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("mqtt_bench: mkdtemp");
        return false;
    }
    dir = tmpl;
    port = startBroker(cfg, dir, broker);
    if (port < 0)
        return false;
    prefix = "bench/mqtt." + std::to_string(getpid());
    std::string name = "\\SEM32\\bench.mqtt." + std::to_string(getpid());
    if (DosCreateEventSem(name.c_str(), &hev, 0, FALSE) != NO_ERROR) {
        fprintf(stderr, "mqtt_bench: DosCreateEventSem %s failed\n",
                name.c_str());
        return false;
    }
    // Reset once, as the tracker does: until then its state is unknown.
    (void)DosResetEventSem(hev, nullptr);
    if (!sub.start(port, prefix + "/#") || !direct.start(port) ||
        !threaded.start(port)) {
        fprintf(stderr, "mqtt_bench: a client of libmosquitto could not "
                        "connect to the broker\n");
        return false;
    }
    bridge = spawn({cfg.bridge, "-h", HOST, "-p", std::to_string(port), "-t",
                    prefix + "/bridge", "-k", std::to_string(cfg.keepalive),
                    name},
                   "", dir + "/bridge.log");
    if (bridge < 0)
        return false;
    // Its first word: online, and the semaphore's state.
    if (sub.await(prefix + "/bridge/availability", "online", 5000) < 0 ||
        sub.await(prefix + "/bridge/state", "occupied", 5000) < 0) {
        fprintf(stderr, "mqtt_bench: evsem-mqtt said nothing:\n%s",
                readText(dir + "/bridge.log").c_str());
        keepDir = true;
        return false;
    }
    // Connected before its first look at the semaphore, it may say so.
    for (const std::string& w : sub.wrong)
        startWords += "  at its start, before the state: " + w + "\n";
    sub.wrong.clear();
    return bridgeAlive();
}

bool Bench::latency()
{
    Path paths[3] = {{"evsem-mqtt (post/reset to receipt)", {}, 0},
                     {"libmosquitto, direct write", {}, 0},
                     {"libmosquitto, network thread", {}, 0}};
    const std::string topics[3] = {prefix + "/bridge/state",
                                   prefix + "/direct/state",
                                   prefix + "/threaded/state"};
    ULONG ct;
    for (int r = 0; r < cfg.rounds && bridgeAlive(); r++) {
        bool post = r % 2 == 0;
        std::string payload = post ? "free" : "occupied";
        // Each path first, second and third in turn.
        for (int k = 0; k < 3; k++) {
            int which = (r + k) % 3;
            bool sent = true;
            int64_t t0 = bench::monoNs();
            if (which == 0)
                sent = (post ? DosPostEventSem(hev)
                             : DosResetEventSem(hev, &ct)) == NO_ERROR;
            else
                sent = (which == 1 ? direct : threaded)
                           .publish(topics[which], payload);
            int64_t t1 = sent ? sub.await(topics[which], payload, RECEIPT_MS)
                              : -1;
            if (t1 < 0)
                paths[which].lost++;
            else
                paths[which].us.push_back(double(t1 - t0) / 1e3);
            // Everyone back at rest before the next measure.
            if (which == 0)
                allAsleep(bridge, 1000);
            else
                (which == 1 ? direct : threaded).settle(1000);
            sleepMs(2);
        }
    }
    sleepMs(200);
    for (const Message& msg : sub.unread(""))
        if (!msg.topic.ends_with("/since"))
            sub.wrong.push_back(msg.topic + " " + msg.payload);

    printf("Latency to the subscriber's receipt, QoS 1, retained, %d rounds "
           "(medians of this run):\n",
           cfg.rounds);
    for (const Path& p : paths)
        printPath(p);
    double b = bench::median(paths[0].us);
    double d = bench::median(paths[1].us), t = bench::median(paths[2].us);
    if (d > 0)
        printf("  %-38s %5.2fx  (the floor: no thread hop)\n",
               "evsem-mqtt / libmosquitto direct", b / d);
    if (t > 0)
        printf("  %-38s %5.2fx  (target <= 1.3x; the thread hop in both)\n",
               "evsem-mqtt / libmosquitto thread", b / t);
    printf("%s", startWords.c_str());
    for (const std::string& w : sub.wrong)
        printf("  unexpected message: %s\n", w.c_str());
    int lost = paths[0].lost + paths[1].lost + paths[2].lost;
    if (lost > 0 || !sub.wrong.empty())
        failed = true;
    return lost == 0;
}

void Bench::idle()
{
    // The last PUBACKs and the state's wake-ups over.
    sleepMs(1000);
    if (!bridgeAlive())
        return;
    std::vector<bench::Task> before = bench::tasksOf(bridge);
    int64_t t0 = bench::monoNs();
    sleepMs(cfg.idleS * 1000);
    std::vector<bench::Task> after = bench::tasksOf(bridge);
    double spell = double(bench::monoNs() - t0) / 1e9;
    if (!bridgeAlive())
        return;
    long n = switchesOf(after) - switchesOf(before);
    // One PINGREQ out and one PINGRESP back per keepalive, one connection:
    // two wakes of the network thread each.
    double exchanges = spell / cfg.keepalive;
    printf("\nIdle evsem-mqtt -k %d over %.1f s, nothing changing:\n",
           cfg.keepalive, spell);
    printf("  %-38s %ld  (%zu threads:", "context switches, all threads", n,
           after.size());
    for (const bench::Task& a : after) {
        long was = 0;
        for (const bench::Task& b : before)
            if (b.tid == a.tid)
                was = b.voluntary + b.involuntary;
        printf(" %ld", a.voluntary + a.involuntary - was);
    }
    printf(")\n");
    printf("  %-38s %.1f  (%.1f switches each; target <= 2, the "
           "PINGREQ's and the PINGRESP's)\n",
           "keepalive exchanges expected", exchanges, double(n) / exchanges);
    std::vector<Message> extra = sub.unread(prefix + "/bridge/state");
    if (!extra.empty()) {
        printf("  %zu messages on the state while nothing changed\n",
               extra.size());
        failed = true;
    }
}

// mosquitto_sub's stdout is a terminal of ours: it writes each message
// at once there, and so tells when it has subscribed.
bool awaitLine(int fd, const std::string& word, int ms)
{
    std::string text;
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (text.find(word) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - Clock::now());
        pollfd p = {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
            return false;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        text.append(buf, size_t(n));
    }
    return true;
}

void Bench::memory()
{
    int term = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (term < 0 || grantpt(term) != 0 || unlockpt(term) != 0) {
        perror("mqtt_bench: posix_openpt");
        if (term >= 0)
            close(term);
        return;
    }
    pid_t msub = spawn({cfg.sub, "-h", HOST, "-p", std::to_string(port), "-t",
                        prefix + "/bridge/state"},
                       ptsname(term), dir + "/sub.err");
    // Subscribed once it has printed the retained state; then at rest.
    bool ready = msub > 0 && awaitLine(term, "occupied", 5000) &&
                 allAsleep(msub, 2000);
    allAsleep(bridge, 2000);
    sleepMs(500);
    Memory b = memoryOf(bridge), s = memoryOf(msub);
    if (msub > 0)
        stopChild(msub, SIGTERM, 2000);
    close(term);
    std::string err = readText(dir + "/sub.err");
    unlink((dir + "/sub.err").c_str());
    if (!ready) {
        fprintf(stderr, "mqtt_bench: mosquitto_sub did not get the state%s%s",
                err.empty() ? "\n" : ":\n", err.c_str());
        return;
    }
    printf("\nResident memory, both idle on the same broker (kB):\n");
    printf("  %-26s %8s %8s %8s\n", "", "VmRSS", "Pss", "Private");
    printf("  %-26s %8ld %8ld %8ld\n", "evsem-mqtt", b.rss, b.pss, b.priv);
    printf("  %-26s %8ld %8ld %8ld\n", "mosquitto_sub, 1 topic", s.rss, s.pss,
           s.priv);
    if (s.rss > 0 && s.pss > 0 && s.priv > 0)
        printf("  %-26s %7.2fx %7.2fx %7.2fx\n", "evsem-mqtt / mosquitto_sub",
               double(b.rss) / s.rss, double(b.pss) / s.pss,
               double(b.priv) / s.priv);
}

void Bench::strace()
{
    std::string out = dir + "/strace.out";
    pid_t tracer = spawn(
        {"strace", "-f", "-c", "-o", out, "-p", std::to_string(bridge)}, "",
        dir + "/strace.err");
    if (tracer < 0)
        return;
    if (!allTraced(bridge, 5000) || !alive(tracer)) {
        stopChild(tracer, SIGINT, 2000);
        printf("\nstrace could not attach: %s",
               readText(dir + "/strace.err").c_str());
        return;
    }
    int64_t t0 = bench::monoNs();
    sleepMs(cfg.idleS * 1000);
    double spell = double(bench::monoNs() - t0) / 1e9;
    stopChild(tracer, SIGINT, 5000);
    unlink((dir + "/strace.err").c_str());
    std::vector<std::pair<std::string, long>> rows = straceCalls(readText(out));
    double exchanges = spell / cfg.keepalive;
    printf("\nstrace -f -c -p over %.1f s of the idle bridge, %.1f keepalive "
           "exchanges expected:\n",
           spell, exchanges);
    if (rows.empty())
        printf("  (no table)\n");
    for (const auto& [call, n] : rows)
        printf("  %-20s %4ld calls, %.1f per exchange\n", call.c_str(), n,
               double(n) / exchanges);
}

// The bridges of the lines, and their states' receipt by one subscriber.
void Bench::many()
{
    if (lines == nullptr)
        return;
    const int n = cfg.many;
    const int changes = cfg.manyS * 1000 / cfg.manyPeriodMs;
    const std::string base = "bench/many." + std::to_string(getpid()) + "/";
    Subscriber msub;
    if (!msub.start(port, base + "+/state")) {
        fprintf(stderr, "mqtt_bench: the subscriber of the many bridges "
                        "could not connect\n");
        failed = true;
        return;
    }
    std::vector<pid_t> pids;
    for (int i = 0; i < n; i++)
        pids.push_back(
            spawn({cfg.bridge, "-h", HOST, "-p", std::to_string(port), "-t",
                   base + std::to_string(i), lines->name(i)},
                  "", manyLog(i)));
    // Each one's first word, the semaphore's state, in any order.
    std::vector<bool> started(size_t(n), false);
    int up = 0;
    for (auto end = Clock::now() + std::chrono::seconds(20);
         up < n && Clock::now() < end; sleepMs(50))
        for (const Message& m : msub.unread("")) {
            size_t i = size_t(std::atoi(m.topic.c_str() + base.size()));
            if (i < started.size() && !started[i] && m.payload == "occupied")
                up++, started[i] = true;
        }
    (void)msub.unread("");
    lines->go(bench::monoNs() + 500000000, int64_t(cfg.manyPeriodMs) * 1000000);
    bool done = lines->awaitDone(cfg.manyS * 1000 + 10000);
    sleepMs(2000); // the last ones on their way
    std::vector<std::vector<Message>> got(static_cast<size_t>(n));
    for (Message& m : msub.unread("")) {
        int i = std::atoi(m.topic.c_str() + base.size());
        if (i >= 0 && i < n)
            got[size_t(i)].push_back(m);
    }
    long lost = 0, misordered = 0;
    std::vector<double> us;
    for (int i = 0; i < n; i++) {
        const std::vector<Message>& g = got[size_t(i)];
        lost += std::max(0L, long(changes) - long(g.size()));
        for (size_t k = 0; k < g.size(); k++) {
            const char* want = k % 2 == 0 ? "free" : "occupied";
            if (k >= size_t(changes) || g[k].payload != want) {
                misordered++;
                continue;
            }
            int64_t made = lines->madeAt(i, int(k));
            if (made > 0)
                us.push_back(double(g[k].at - made) / 1e3);
        }
    }
    int ended = 0;
    for (pid_t pid : pids)
        ended += stopChild(pid, SIGTERM, 5000) != 0;
    lines->stop();
    printf("\n%d bridges on one broker, each line changing every %d ms for "
           "%d s (%ld changes%s):\n",
           n, cfg.manyPeriodMs, cfg.manyS, long(n) * changes,
           done ? "" : ", not all made in time");
    printf("  %-38s %d of %d\n", "bridges that published the start", up, n);
    printf("  %-38s %ld lost, %ld out of order or extra\n",
           "states at the subscriber", lost, misordered);
    printf("  %-38s median %7.1f us  p99 %7.1f  most %7.1f  (%zu)\n",
           "post/reset to receipt", bench::median(us), quantile(us, 0.99),
           us.empty() ? 0.0 : *std::max_element(us.begin(), us.end()),
           us.size());
    if (ended > 0)
        printf("  %d bridges did not stop with status 0\n", ended);
    if (lost > 0 || misordered > 0 || ended > 0 || up < n || !done)
        failed = keepDir = true;
}

// A listener that lets nobody in: its accept queue of one is full, and
// the kernel drops every SYN, as a firewall's DROP does.  Its port, or -1.
int blackHole(int fds[2])
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    fds[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fds[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fds[0] < 0 || fds[1] < 0 ||
        bind(fds[0], reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        listen(fds[0], 0) != 0 ||
        getsockname(fds[0], reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        connect(fds[1], reinterpret_cast<sockaddr*>(&a), len) != 0)
        return -1;
    return ntohs(a.sin_port);
}

void Bench::stops()
{
    constexpr int ROUNDS = 20;
    int hole[2] = {-1, -1};
    int holePort = blackHole(hole);
    int refusing = freePort();
    struct Case {
        const char* what;
        bool bridge;
        int port;       // the broker's, the black hole's or a closed one
        bool connected; // waited for
    };
    const Case cases[] = {
        {"evsem-mqtt, connected", true, port, true},
        {"mosquitto_sub, connected", false, port, true},
        {"evsem-mqtt, connecting to a black hole", true, holePort, false},
        {"evsem-mqtt, between two attempts", true, refusing, false},
    };
    printf("\nFrom SIGTERM to the end, %d stops each (target: under 100 ms):\n",
           ROUNDS);
    for (const Case& c : cases) {
        if (c.port < 0) {
            printf("  %-40s no port\n", c.what);
            continue;
        }
        std::vector<double> ms;
        int n = 0;
        for (int i = 0; i < ROUNDS; i++) {
            std::string topic = prefix + "/stop." + std::to_string(n++);
            std::string log = dir + "/stop.log";
            pid_t pid = c.bridge ? spawn({cfg.bridge, "-h", HOST, "-p",
                                          std::to_string(c.port), "-t", topic},
                                         "", log)
                                 : spawn({cfg.sub, "-h", HOST, "-p",
                                          std::to_string(c.port), "-t",
                                          topic + "/#"},
                                         log, log);
            if (pid < 0) {
                failed = true;
                break;
            }
            if (c.connected && c.bridge) {
                if (sub.await(topic + "/availability", "online", 5000) < 0) {
                    printf("  %s: not connected\n", c.what);
                    failed = true;
                    stopChild(pid, SIGKILL, 1000);
                    break;
                }
            } else {
                // Connected, or in its connect or its back-off, by then.
                sleepMs(300);
            }
            double t = stopMs(pid);
            if (t < 0) {
                printf("  %s: still running 5 s after SIGTERM\n", c.what);
                failed = true;
                break;
            }
            ms.push_back(t);
        }
        if (!ms.empty())
            printf("  %-40s median %6.2f ms, max %6.2f ms\n", c.what,
                   quantile(ms, 0.5), quantile(ms, 1.0));
    }
    unlink((dir + "/stop.log").c_str());
    for (int fd : hole)
        if (fd >= 0)
            close(fd);
}

int Bench::run()
{
    if (!setUp()) {
        keepDir = !dir.empty();
        return 1;
    }
    printf("evsem-mqtt against libmosquitto alone, a broker of its own on "
           "%s:%d\n\n",
           HOST, port);
    latency();
    idle();
    if (bridgeAlive())
        memory();
    if (bridgeAlive())
        strace();
    many();
    stops();
    // A clean stop says offline.
    if (bridgeAlive()) {
        int rc = stopChild(bridge, SIGTERM, 5000);
        if (sub.await(prefix + "/bridge/availability", "offline", 2000) < 0) {
            printf("\nevsem-mqtt did not say offline at its stop\n");
            failed = true;
        }
        if (rc != 0) {
            printf("\nevsem-mqtt's stop: status %d\n", rc);
            failed = true;
        }
    }
    fflush(stdout);
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    Config cfg;
    if (!parseArgs(argc, argv, cfg))
        return 2;
    signal(SIGPIPE, SIG_IGN);
    // Forked while this process has no thread.
    ManyLines lines;
    if (cfg.many > 0 &&
        !lines.start(cfg.many, cfg.manyS * 1000 / cfg.manyPeriodMs)) {
        fprintf(stderr,
                "mqtt_bench: the owners of %d semaphores did not "
                "start\n",
                cfg.many);
        return 1;
    }
    mosquitto_lib_init();
    int rc;
    {
        Bench bench(cfg, cfg.many > 0 ? &lines : nullptr);
        rc = bench.run();
    }
    mosquitto_lib_cleanup();
    return rc;
}
