// test_reconnect.cpp - what subscribers are left believing after the
// path to the broker breaks: stale resends, passing TLS failures, old
// sessions' wills, two bridges with one client id.

#include "mqtt/harness.h"
#include "support/sem_children.h"
#include "support/shm_name.h"

#include <atomic>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace mqtt;
using support::Outcome;

// A change in flight while the broker hangs, another before the
// reconnect: the retained state must be the second, at every QoS.
TEST_F(EvsemMqtt, RetainedStateIsTheLinesAfterAReconnect)
{
    const std::vector<std::string> qoses = {"0", "1", "2"};
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    std::vector<std::unique_ptr<support::ShmName>> sems;
    std::vector<std::unique_ptr<Hev>> owners;
    std::vector<std::unique_ptr<LoggedBridge>> bridges;
    auto sub = subscribe(broker, {"stale/#"});
    for (const std::string& q : qoses) {
        sems.push_back(std::make_unique<support::ShmName>("stale"));
        owners.push_back(std::make_unique<Hev>());
        ASSERT_EQ(support::createReported(sems.back()->c_str(),
                                          &owners.back()->h, TRUE),
                  NO_ERROR);
        bridges.push_back(std::make_unique<LoggedBridge>(
            broker.dir(), to(broker, {"-k", "5", "-q", q, "-t", "stale/" + q,
                                      sems.back()->name()})));
        ASSERT_TRUE(arrives(*sub, "stale/" + q + STATE, "free"));
    }
    std::vector<size_t> said;
    for (auto& b : bridges)
        said.push_back(b->lines());

    broker.hang();
    ULONG count = 0;
    for (auto& o : owners)
        ASSERT_EQ(DosResetEventSem(o->h, &count), NO_ERROR);
    // Past 1.5 keepalives each bridge has given the connection up.
    for (size_t i = 0; i < bridges.size(); i++)
        ASSERT_TRUE(bridges[i]->saysMore(said[i], 30s)) << bridges[i]->log();
    for (auto& o : owners)
        ASSERT_EQ(DosPostEventSem(o->h), NO_ERROR);
    size_t mark = sub->count();
    broker.kill();
    ASSERT_TRUE(broker.start()) << broker.log();

    for (const std::string& q : qoses)
        ASSERT_TRUE(
            arrives(*sub, "stale/" + q + AVAILABILITY, "online", 40s, mark));
    // Anything resent has come within a second of the connection.
    std::this_thread::sleep_for(1500ms);
    auto late = subscribe(broker, {"stale/#"});
    for (size_t i = 0; i < qoses.size(); i++) {
        SCOPED_TRACE("-q " + qoses[i]);
        EXPECT_TRUE(retained(*late, "stale/" + qoses[i] + STATE, "free"))
            << sub->describe();
        EXPECT_TRUE(
            retained(*late, "stale/" + qoses[i] + AVAILABILITY, "online"));
        EXPECT_TRUE(bridges[i]->running());
    }
}

// Accepts and closes every connection at once, as a TLS front whose
// broker is down does, until stopped.
class ClosingFront {
public:
    explicit ClosingFront(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 ||
            bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(fd_, 16) != 0)
            throw std::runtime_error("ClosingFront: cannot listen");
        thread_ = std::thread([this] { serve(); });
    }
    ~ClosingFront() { stop(); }
    ClosingFront(const ClosingFront&) = delete;
    ClosingFront& operator=(const ClosingFront&) = delete;

    void stop()
    {
        if (thread_.joinable()) {
            stopping_ = true;
            thread_.join();
            close(fd_);
        }
    }
    int accepted() const { return accepted_; }

private:
    void serve()
    {
        while (!stopping_) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    accepted_++;
                    close(c);
                }
            }
        }
    }

    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
};

TEST_F(EvsemMqttTls, TlsFrontThatClosesIsTriedAgain)
{
    Broker broker(BrokerConfig{{}, true, false, ""}); // not started yet
    support::ShmName sem("front");
    Hev owner;
    ASSERT_EQ(support::createReported(sem.c_str(), &owner.h, TRUE), NO_ERROR);
    auto front = std::make_unique<ClosingFront>(broker.port());
    LoggedBridge bridge(broker.dir(), to(broker, {"--cafile", broker.caFile(),
                                                  "-t", "front", sem.name()}));
    // Attempts at 0, 1 and 3 s.
    auto end = Clock::now() + 10s;
    while (front->accepted() < 3 && Clock::now() < end && bridge.running())
        std::this_thread::sleep_for(50ms);
    EXPECT_GE(front->accepted(), 3);
    ASSERT_TRUE(bridge.running()) << bridge.log();
    // Said once, though it may come after the third accept (slow machines).
    EXPECT_TRUE(bridge.saysMore(0, 5s)) << bridge.log();
    EXPECT_EQ(bridge.lines(), 1u) << bridge.log();
    front.reset();

    ASSERT_TRUE(broker.start()) << broker.log();
    auto sub = subscribe(broker, {"front/#"}, {}, broker.caFile());
    EXPECT_TRUE(arrives(*sub, "front" + AVAILABILITY, "online", RECONNECT));
    EXPECT_TRUE(arrives(*sub, "front" + STATE, "free", RECONNECT));
}

// The bridge's machine hangs and comes back: the broker still holds the
// old session when the new one starts.  Its will, "offline", must not
// follow the new "online".
TEST_F(EvsemMqtt, OldSessionsWillComesBeforeTheNewOnline)
{
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    support::ShmName sem("session");
    Hev owner;
    ASSERT_EQ(support::createReported(sem.c_str(), &owner.h, TRUE), NO_ERROR);
    auto sub = subscribe(broker, {"session/#"});
    std::vector<std::string> args = to(
        broker, {"-k", "5", "-t", "session", sem.name()});
    Bridge old(args);
    ASSERT_TRUE(arrives(*sub, "session" + AVAILABILITY, "online"));
    ASSERT_EQ(kill(old.pid(), SIGSTOP), 0);
    auto hung = Clock::now();

    size_t mark = sub->count();
    Bridge next(args);
    ASSERT_TRUE(arrives(*sub, "session" + AVAILABILITY, "online", SOON, mark));
    // Past the old session's 1.5 keepalives, as the broker counts them.
    std::this_thread::sleep_until(hung + WILL);
    auto late = subscribe(broker, {"session/#"});
    EXPECT_TRUE(retained(*late, "session" + AVAILABILITY, "online"))
        << sub->describe();
    EXPECT_TRUE(next.running());
}

struct TakeoverCase {
    const char* what;
    std::vector<std::string> protocol; // its option, if any
    const char* id;
    const char* says; // in the line about it
};

// clang-format off
const std::vector<TakeoverCase> TAKEOVER_CASES = {
    {"MQTT 3.1.1, the default", {}, "twin-311", "another client with -i"},
    // Debian's mosquitto closes the old connection without a reason code.
    {"MQTT v5", {"-V", "mqttv5"}, "twin-5", "another client with -i"},
};
// clang-format on

// Two bridges misconfigured with one client id push each other off the
// broker: they must slow down, and say why once.
TEST_F(EvsemMqtt, TwoBridgesWithOneClientIdSettle)
{
    constexpr auto SPELL = 30s;
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    std::vector<std::unique_ptr<support::ShmName>> sems;
    std::vector<std::unique_ptr<Hev>> owners;
    std::vector<std::unique_ptr<LoggedBridge>> bridges;
    for (const TakeoverCase& c : TAKEOVER_CASES) {
        for (int i = 0; i < 2; i++) {
            sems.push_back(std::make_unique<support::ShmName>("twin"));
            owners.push_back(std::make_unique<Hev>());
            ASSERT_EQ(support::createReported(sems.back()->c_str(),
                                              &owners.back()->h, TRUE),
                      NO_ERROR);
            std::vector<std::string> args = c.protocol;
            args.insert(args.end(), {"-i", c.id, "-t",
                                     "twin/" + std::to_string(bridges.size()),
                                     sems.back()->name()});
            bridges.push_back(
                std::make_unique<LoggedBridge>(broker.dir(), to(broker, args)));
        }
    }
    std::this_thread::sleep_for(SPELL);
    std::string log = broker.log();
    for (size_t k = 0; k < TAKEOVER_CASES.size(); k++) {
        const TakeoverCase& c = TAKEOVER_CASES[k];
        SCOPED_TRACE(c.what);
        // Taking turns once a second would be 30 or more.
        size_t connections = countOf(log, std::string(" as ") + c.id + " ");
        RecordProperty(c.id, static_cast<int>(connections));
        EXPECT_GE(connections, 3u);
        EXPECT_LE(connections, 12u);
        for (size_t i = 2 * k; i < 2 * k + 2; i++) {
            EXPECT_EQ(countOf(bridges[i]->log(), c.says), 1u)
                << bridges[i]->log();
            EXPECT_LE(bridges[i]->lines(), 3u) << bridges[i]->log();
            EXPECT_TRUE(bridges[i]->running());
        }
    }
}

// While the semaphore is absent, "unknown" once, not once a look.
TEST_F(EvsemMqtt, AbsentSemaphoreIsOneUnknown)
{
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    support::ShmName sem("absent");
    auto sub = subscribe(broker, {"absent/#"});
    Bridge bridge(to(broker, {"-t", "absent", sem.name()}));
    ASSERT_TRUE(arrives(*sub, "absent" + STATE, "unknown"));
    std::this_thread::sleep_for(10s);
    EXPECT_EQ(sub->payloads("absent" + STATE),
              std::vector<std::string>{"unknown"})
        << sub->describe();
    EXPECT_EQ(sub->payloads("absent" + SINCE).size(), 1u) << sub->describe();

    // It comes: its state at once.
    Hev owner;
    size_t mark = sub->count();
    ASSERT_EQ(support::createReported(sem.c_str(), &owner.h, TRUE), NO_ERROR);
    EXPECT_TRUE(arrives(*sub, "absent" + STATE, "free", SOON, mark));
    EXPECT_TRUE(bridge.running());
}

} // namespace
