// test_connect.cpp - the bridge's connection where an address answers
// nothing, as behind a firewall that drops: a stop ends the bridge at
// once in every state, and a name's next address is tried within
// seconds.

#include "mqtt/harness.h"
#include "support/shm_name.h"

#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace mqtt;
using support::Outcome;

// Much less than a connect's timeout or a keepalive, and room enough for
// a loaded machine.
constexpr auto STOPPED = 1s;
// The bridge's limit per address, and then a connection's time.
constexpr auto NEXT_ADDRESS = 4s + SOON;

// A TCP listener that lets nobody in: its accept queue, of one, is full,
// and the kernel drops every SYN that comes, as a firewall's DROP does.
class BlackHole {
public:
    BlackHole(const std::string& address, int port)
    {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t size = sizeof a;
        if (listener_ < 0 ||
            bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener_, 0) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) != 0)
            throw std::runtime_error("BlackHole: cannot listen on " + address);
        port_ = ntohs(a.sin_port);
        filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (filler_ < 0 ||
            connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("BlackHole: cannot fill its queue");
    }
    ~BlackHole()
    {
        close(filler_);
        close(listener_);
    }
    BlackHole(const BlackHole&) = delete;
    BlackHole& operator=(const BlackHole&) = delete;

    int port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }

private:
    int listener_ = -1;
    int filler_ = -1;
    int port_ = 0;
};

enum State {
    CONNECTING,    // to a black-holed address
    NO_CONNACK,    // from a broker that hangs
    TLS_HANDSHAKE, // with a broker that hangs
    CONNECTED,
    CONNECTED_HUNG, // and then the broker hangs
    BACKING_OFF,    // after a broker that refused
};

struct StopCase {
    const char* what;
    State state;
    int signal;
};

// clang-format off
const std::vector<StopCase> STOP_CASES = {
    {"connecting to a black-holed address", CONNECTING, SIGTERM},
    {"connecting to a black-holed address, SIGINT", CONNECTING, SIGINT},
    {"waiting for a hung broker's CONNACK", NO_CONNACK, SIGTERM},
    {"in a TLS handshake with a hung broker", TLS_HANDSHAKE, SIGTERM},
    {"connected", CONNECTED, SIGTERM},
    {"connected to a broker that hangs since", CONNECTED_HUNG, SIGTERM},
    {"backing off", BACKING_OFF, SIGTERM},
};
// clang-format on

TEST_F(EvsemMqttTls, StopEndsTheBridgeInEveryState)
{
    int n = 0;
    for (const StopCase& c : STOP_CASES) {
        SCOPED_TRACE(c.what);
        support::ShmName sem("stop");
        std::string prefix = "stop/" + std::to_string(n++);
        BrokerConfig config;
        config.tls = c.state == TLS_HANDSHAKE;
        Broker broker(config);
        std::optional<BlackHole> hole;
        std::vector<std::string> args = {"-k", "5", "-t", prefix, sem.name()};
        if (config.tls)
            args.insert(args.begin(), {"--cafile", broker.caFile()});
        if (c.state == CONNECTING) {
            hole.emplace("127.0.0.1", 0);
            args.insert(args.begin(),
                        {"-h", "127.0.0.1", "-p", hole->portText()});
        } else {
            args = to(broker, args);
        }
        if (c.state != CONNECTING && c.state != BACKING_OFF) {
            ASSERT_TRUE(broker.start()) << broker.log();
        }
        if (c.state == NO_CONNACK || c.state == TLS_HANDSHAKE)
            broker.hang(); // its kernel still takes connections
        std::unique_ptr<Subscriber> sub;
        if (c.state == CONNECTED || c.state == CONNECTED_HUNG)
            sub = subscribe(broker, {prefix + "/#"});
        LoggedBridge bridge(broker.dir(), args);

        if (sub) {
            ASSERT_TRUE(arrives(*sub, prefix + AVAILABILITY, "online"));
        } else if (c.state == BACKING_OFF) {
            ASSERT_TRUE(bridge.says("trying again", SOON)) << bridge.log();
        } else {
            // Long enough to be in it; the first attempt has not ended.
            std::this_thread::sleep_for(1s);
            ASSERT_EQ(bridge.lines(), 0u) << bridge.log();
        }
        if (c.state == CONNECTED_HUNG)
            broker.hang();
        auto signalled = Clock::now();
        ASSERT_EQ(kill(bridge.pid(), c.signal), 0);
        Outcome outcome = bridge.finish(10s);
        auto took = Clock::now() - signalled;
        RecordProperty(std::string("stop_ms_") + std::to_string(n),
                       static_cast<int>(took / 1ms));
        EXPECT_EQ(outcome, Outcome::exited(0)) << bridge.log();
        EXPECT_LT(took, STOPPED) << (took / 1ms) << " ms";
        if (c.state == CONNECTED) {
            EXPECT_TRUE(arrives(*sub, prefix + AVAILABILITY, "offline"));
        }
    }
}

// A name with a black-holed address first, the broker's next, from a
// hosts file of the test's own.
TEST_F(EvsemMqtt, BlackHoledAddressGivesWayToTheNext)
{
    const std::string name = "evsem-mqtt-test-broker";
    BrokerConfig config;
    config.address = "127.0.0.3";
    Broker broker(config);
    ASSERT_TRUE(broker.start()) << broker.log();
    BlackHole hole("127.0.0.2", broker.port());
    std::string hosts = broker.dir().write(
        "hosts", "127.0.0.2 " + name + "\n127.0.0.3 " + name + "\n");
    support::Result order = support::run(
        {{WITH_HOSTS_PATH, hosts, "/usr/bin/getent", "ahostsv4", name}, {}, {}},
        10s);
    if (order.outcome == Outcome::exited(77))
        GTEST_SKIP() << "no hosts file of its own here: " << order.err;
    ASSERT_EQ(order.outcome, Outcome::exited(0)) << order.err;
    if (order.out.rfind("127.0.0.2 ", 0) != 0)
        GTEST_SKIP() << "this resolver does not take the hosts file in its "
                        "order (nscd?): "
                     << order.out;

    support::ShmName sem("next");
    auto sub = subscribe(broker, {"next/#"});
    auto started = Clock::now();
    LoggedBridge bridge(
        broker.dir(),
        support::Command{{WITH_HOSTS_PATH, hosts, EVSEM_MQTT_PATH, "-h", name,
                          "-p", broker.portText(), "-t", "next", sem.name()},
                         {},
                         {}});
    EXPECT_TRUE(arrives(*sub, "next" + AVAILABILITY, "online", NEXT_ADDRESS))
        << bridge.log();
    RecordProperty("connected_ms",
                   static_cast<int>((Clock::now() - started) / 1ms));
    // Not a word of the address left behind.
    std::string log = bridge.log();
    EXPECT_EQ(log.rfind("evsem-mqtt: connected to " + name + ":" +
                            broker.portText() + " as ",
                        0),
              0u)
        << log;
    EXPECT_EQ(bridge.lines(), 1u) << log;
    EXPECT_TRUE(bridge.running());
}

// A name server that never answers, on port 53 of a loopback address.
class SilentNameServer {
public:
    explicit SilentNameServer(const std::string& address)
    {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ok_ = fd_ >= 0 &&
              bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~SilentNameServer() { close(fd_); }
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;

    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// The broker's name looked up from a name server that does not answer:
// the lookup cannot be ended, the bridge all the same.
TEST_F(EvsemMqtt, StopEndsTheBridgeInANameLookup)
{
    const std::string name = "evsem-mqtt-test-broker.invalid";
    SilentNameServer server("127.0.0.2");
    if (!server.ok())
        GTEST_SKIP() << "no port 53 on 127.0.0.2 (root's, and free)";
    TempDir dir;
    std::string hosts = dir.write("hosts", "127.0.0.1 localhost\n");
    std::string resolv = dir.write(
        "resolv.conf", "nameserver 127.0.0.2\noptions timeout:30 attempts:1\n");
    support::Result lookup = support::run(
        {{WITH_HOSTS_PATH, "-r", resolv, hosts, "/usr/bin/getent", "ahosts",
          name},
         {},
         {}},
        1500ms);
    if (lookup.outcome == Outcome::exited(77))
        GTEST_SKIP() << "no resolv.conf of its own here: " << lookup.err;
    if (lookup.outcome != Outcome::timedOut())
        GTEST_SKIP() << "a lookup here does not ask resolv.conf's server ("
                     << lookup.outcome << ")";

    support::ShmName sem("lookup");
    // ThreadSanitizer would wait a second at an exit that leaves a thread
    // running, as this one does.
    const char* tsan = getenv("TSAN_OPTIONS");
    std::string options = std::string("TSAN_OPTIONS=") +
                          (tsan != nullptr ? tsan : "") + ":atexit_sleep_ms=0";
    LoggedBridge bridge(
        dir,
        support::Command{{WITH_HOSTS_PATH, "-r", resolv, hosts, EVSEM_MQTT_PATH,
                          "-h", name, "-t", "lookup", sem.name()},
                         {options},
                         {}});
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(bridge.lines(), 0u) << bridge.log();
    auto signalled = Clock::now();
    ASSERT_EQ(kill(bridge.pid(), SIGTERM), 0);
    Outcome outcome = bridge.finish(10s);
    auto took = Clock::now() - signalled;
    RecordProperty("stop_ms", static_cast<int>(took / 1ms));
    EXPECT_EQ(outcome, Outcome::exited(0)) << bridge.log();
    EXPECT_LT(took, STOPPED) << (took / 1ms) << " ms";
}

} // namespace
