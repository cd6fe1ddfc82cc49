// test_evsem_mqtt.cpp - the evsem-mqtt bridge, run as a child process,
// against Debian's mosquitto on 127.0.0.1 and a subscriber of
// libmosquitto; the semaphores are this process's or its children's.

#include "mqtt/harness.h"
#include "support/child.h"
#include "support/sem_children.h"
#include "support/shm_name.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace mqtt;
using support::Outcome;

enum Setup { NONE, POSTED, RESET, POSTED_ENDED };

struct StartCase {
    const char* what;
    Setup setup;
    const char* state;
};

// clang-format off
const std::vector<StartCase> START_CASES = {
    {"posted", POSTED, "free"},
    {"reset", RESET, "occupied"},
    {"no semaphore", NONE, "unknown"},
    {"posted by an owner that has ended", POSTED_ENDED, "unknown"},
};
// clang-format on

TEST_F(EvsemMqtt, LateSubscriberGetsTheRetainedState)
{
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    int n = 0;
    for (const StartCase& c : START_CASES) {
        SCOPED_TRACE(c.what);
        support::ShmName sem("late");
        Hev owner, other;
        if (c.setup != NONE) {
            ASSERT_EQ(support::createReported(sem.c_str(), &owner.h,
                                              c.setup != RESET),
                      NO_ERROR);
        }
        if (c.setup == POSTED_ENDED) {
            // Another handle keeps the object; the owner's goes.
            ASSERT_EQ(DosOpenEventSem(sem.c_str(), &other.h), NO_ERROR);
            ASSERT_EQ(DosCloseEventSem(owner.h), NO_ERROR);
            owner.h = 0;
        }
        std::string prefix = "late/" + std::to_string(n++);
        auto early = subscribe(broker, {prefix + "/#"});
        Bridge bridge(to(broker, {"-t", prefix, sem.name()}));

        EXPECT_TRUE(arrives(*early, prefix + AVAILABILITY, "online"));
        auto first = early->waitFor(prefix + STATE, std::nullopt, SOON);
        ASSERT_TRUE(first) << early->describe();
        EXPECT_EQ(first->payload, c.state) << early->describe();

        auto late = subscribe(broker, {prefix + "/#"});
        EXPECT_TRUE(retained(*late, prefix + STATE, c.state));
        EXPECT_TRUE(retained(*late, prefix + AVAILABILITY, "online"));
        EXPECT_TRUE(bridge.running());
    }
}

TEST_F(EvsemMqtt, DefaultPrefixIsDcdTrackerAndTheHostName)
{
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    std::string prefix = std::string("dcd_tracker/") + host;
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    support::ShmName sem("default");
    Hev owner;
    ASSERT_EQ(support::createReported(sem.c_str(), &owner.h, TRUE), NO_ERROR);
    auto sub = subscribe(broker, {"#"});
    Bridge bridge(to(broker, {sem.name()}));

    EXPECT_TRUE(arrives(*sub, prefix + STATE, "free"));
    EXPECT_TRUE(arrives(*sub, prefix + AVAILABILITY, "online"));
}

struct ChangeCase {
    const char* what;
    bool posted;     // at the start
    const char* ops; // 'p' a post, 'r' a reset
    bool together;   // no wait for a message between them
};

// clang-format off
const std::vector<ChangeCase> CHANGE_CASES = {
    {"one at a time from reset", false, "prpr", false},
    {"one at a time from posted", true, "rprp", false},
    {"a post and a reset together", false, "pr", true},
    {"a reset and a post together", true, "rp", true},
};
// clang-format on

const char* stateOf(bool posted)
{
    return posted ? "free" : "occupied";
}

TEST_F(EvsemMqtt, EachPostAndResetIsOneMessage)
{
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    int n = 0;
    for (const ChangeCase& c : CHANGE_CASES) {
        SCOPED_TRACE(c.what);
        support::ShmName sem("change");
        Hev owner;
        ASSERT_EQ(support::createReported(sem.c_str(), &owner.h, c.posted),
                  NO_ERROR);
        std::string prefix = "change/" + std::to_string(n++);
        auto sub = subscribe(broker, {prefix + "/#"});
        Bridge bridge(to(broker, {"-t", prefix, sem.name()}));
        ASSERT_TRUE(arrives(*sub, prefix + STATE, stateOf(c.posted)));

        std::vector<std::string> want = {stateOf(c.posted)};
        size_t mark = sub->count();
        for (const char* op = c.ops; *op != '\0'; op++) {
            bool post = *op == 'p';
            if (!c.together)
                mark = sub->count();
            ULONG count = 0;
            ASSERT_EQ(post ? DosPostEventSem(owner.h)
                           : DosResetEventSem(owner.h, &count),
                      NO_ERROR);
            want.push_back(stateOf(post));
            if (!c.together) {
                ASSERT_TRUE(
                    arrives(*sub, prefix + STATE, want.back(), SOON, mark));
            }
        }
        EXPECT_TRUE(arrives(*sub, prefix + STATE, want.back(), SOON, mark));
        // The bridge's last message comes after any state it sends.
        mark = sub->count();
        kill(bridge.pid(), SIGTERM);
        EXPECT_EQ(bridge.finish(10s).outcome, Outcome::exited(0));
        EXPECT_TRUE(
            arrives(*sub, prefix + AVAILABILITY, "offline", SOON, mark));
        EXPECT_EQ(sub->payloads(prefix + STATE), want) << sub->describe();
    }
}

struct OwnerCase {
    const char* what;
    bool first;  // the first owner's state
    bool second; // the next owner's
};

// clang-format off
const std::vector<OwnerCase> OWNER_CASES = {
    {"free, then an owner of an occupied line", true, false},
    {"occupied, then an owner of a free line", false, true},
};
// clang-format on

TEST_F(EvsemMqtt, OwnersEndIsUnknownAndTheNextOwnerIsBelieved)
{
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    int n = 0;
    for (const OwnerCase& c : OWNER_CASES) {
        SCOPED_TRACE(c.what);
        support::ShmName sem("owner");
        support::Child first = support::semOwner(sem.name(), c.first);
        ASSERT_TRUE(first.awaitReady()) << first.finish();
        std::string prefix = "owner/" + std::to_string(n++);
        auto sub = subscribe(broker, {prefix + "/#"});
        Bridge bridge(to(broker, {"-t", prefix, sem.name()}));
        ASSERT_TRUE(arrives(*sub, prefix + STATE, stateOf(c.first)));

        size_t mark = sub->count();
        first.stop(); // SIGKILL
        EXPECT_TRUE(arrives(*sub, prefix + STATE, "unknown", SOON, mark));

        mark = sub->count();
        support::Child next = support::semOwner(sem.name(), c.second);
        ASSERT_TRUE(next.awaitReady()) << next.finish();
        EXPECT_TRUE(
            arrives(*sub, prefix + STATE, stateOf(c.second), SOON, mark));
        EXPECT_TRUE(bridge.running());
    }
}

TEST_F(EvsemMqtt, BrokerRestartIsFollowedByTheStateAgain)
{
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    support::ShmName sem("restart");
    Hev owner;
    ASSERT_EQ(support::createReported(sem.c_str(), &owner.h, FALSE), NO_ERROR);
    auto sub = subscribe(broker, {"site/#"});
    Bridge bridge(to(broker, {"-t", "site", sem.name()}));
    ASSERT_TRUE(arrives(*sub, "site" + STATE, "occupied"));
    ASSERT_TRUE(arrives(*sub, "site" + AVAILABILITY, "online"));

    broker.kill();
    // What the bridge says again is the state now, not the last it sent.
    ASSERT_EQ(DosPostEventSem(owner.h), NO_ERROR);
    size_t mark = sub->count();
    ASSERT_TRUE(broker.start()) << broker.log();

    EXPECT_TRUE(arrives(*sub, "site" + STATE, "free", RECONNECT, mark));
    EXPECT_TRUE(
        arrives(*sub, "site" + AVAILABILITY, "online", RECONNECT, mark));
    // The restarted broker kept nothing: these are the bridge's again.
    auto late = subscribe(broker, {"site/#"});
    EXPECT_TRUE(retained(*late, "site" + STATE, "free"));
    EXPECT_TRUE(retained(*late, "site" + AVAILABILITY, "online"));
    EXPECT_TRUE(bridge.running());
}

TEST_F(EvsemMqtt, BrokerDownAtTheStartIsWaitedFor)
{
    Broker broker; // not started yet
    support::ShmName sem("later");
    Hev owner;
    ASSERT_EQ(support::createReported(sem.c_str(), &owner.h, TRUE), NO_ERROR);
    Bridge bridge(to(broker, {"-t", "site", sem.name()}));
    // Long enough for a first attempt to fail.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(bridge.running()) << bridge.finish(1s).err;

    ASSERT_TRUE(broker.start()) << broker.log();
    auto sub = subscribe(broker, {"site/#"});
    EXPECT_TRUE(arrives(*sub, "site" + AVAILABILITY, "online", RECONNECT));
    EXPECT_TRUE(arrives(*sub, "site" + STATE, "free", RECONNECT));
    EXPECT_TRUE(bridge.running());
}

struct EndCase {
    const char* what;
    int signal;
    std::optional<Outcome> outcome; // none: stopped, not ended
    Clock::duration limit;
};

// clang-format off
const std::vector<EndCase> END_CASES = {
    {"SIGTERM: a clean stop", SIGTERM, Outcome::exited(0), SOON},
    {"SIGINT: a clean stop", SIGINT, Outcome::exited(0), SOON},
    {"SIGKILL: the will, at the connection's end", SIGKILL,
     Outcome::killedBy(SIGKILL), SOON},
    {"SIGSTOP: the will, after the keepalive", SIGSTOP, std::nullopt, WILL},
};
// clang-format on

TEST_F(EvsemMqtt, BridgesEndIsOffline)
{
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    int n = 0;
    for (const EndCase& c : END_CASES) {
        SCOPED_TRACE(c.what);
        support::ShmName sem("end");
        Hev owner;
        ASSERT_EQ(support::createReported(sem.c_str(), &owner.h, TRUE),
                  NO_ERROR);
        std::string prefix = "end/" + std::to_string(n++);
        auto sub = subscribe(broker, {prefix + "/#"});
        Bridge bridge(to(broker, {"-k", "5", "-t", prefix, sem.name()}));
        ASSERT_TRUE(arrives(*sub, prefix + AVAILABILITY, "online"));
        ASSERT_TRUE(arrives(*sub, prefix + STATE, "free"));

        size_t mark = sub->count();
        kill(bridge.pid(), c.signal);
        if (c.outcome) {
            EXPECT_EQ(bridge.finish(10s).outcome, *c.outcome);
        }
        EXPECT_TRUE(
            arrives(*sub, prefix + AVAILABILITY, "offline", c.limit, mark));
        auto late = subscribe(broker, {prefix + "/#"});
        EXPECT_TRUE(retained(*late, prefix + AVAILABILITY, "offline"));
    }
}

struct LoginCase {
    const char* what;
    std::vector<std::string> args; // '@' is the temporary directory
    bool works;
};

std::vector<std::string> expand(const std::vector<std::string>& args,
                                const std::string& dir)
{
    std::vector<std::string> out;
    for (std::string a : args) {
        if (size_t at = a.find('@'); at != std::string::npos)
            a.replace(at, 1, dir);
        out.push_back(a);
    }
    return out;
}

// clang-format off
const std::vector<LoginCase> LOGIN_CASES = {
    {"-P", {"-u", "bridge", "-P", "right"}, true},
    {"--password-file", {"-u", "bridge", "--password-file", "@/right"}, true},
    {"wrong password", {"-u", "bridge", "-P", "wrong"}, false},
    {"wrong password in the file",
     {"-u", "bridge", "--password-file", "@/wrong"}, false},
    {"unknown user", {"-u", "stranger", "-P", "right"}, false},
    {"no login", {}, false},
};
// clang-format on

TEST_F(EvsemMqtt, LoginIsTheBrokersToRefuse)
{
    Login watcher = {"watcher", "watch"};
    Broker broker(
        BrokerConfig{{{"bridge", "right"}, watcher}, false, false, ""});
    ASSERT_TRUE(broker.start()) << broker.log();
    // Of the owner only: others' would be a warning, a line more.
    for (const char* name : {"right", "wrong"})
        ASSERT_EQ(
            chmod(broker.dir().write(name, std::string(name) + "\n").c_str(),
                  0600),
            0);
    int n = 0;
    for (const LoginCase& c : LOGIN_CASES) {
        SCOPED_TRACE(c.what);
        support::ShmName sem("login");
        Hev owner;
        ASSERT_EQ(support::createReported(sem.c_str(), &owner.h, TRUE),
                  NO_ERROR);
        std::string prefix = "login/" + std::to_string(n++);
        std::vector<std::string> args = expand(c.args, broker.dir().path());
        args.insert(args.end(), {"-t", prefix, sem.name()});
        auto sub = subscribe(broker, {prefix + "/#"}, watcher);
        Bridge bridge(to(broker, args));
        if (c.works) {
            EXPECT_TRUE(arrives(*sub, prefix + AVAILABILITY, "online"));
            EXPECT_TRUE(arrives(*sub, prefix + STATE, "free"));
            EXPECT_TRUE(bridge.running());
        } else {
            EXPECT_TRUE(refused(bridge.finish(10s)));
        }
    }
}

struct ModeCase {
    mode_t mode;
    bool warns;
};

// A password others can read is used, with a word of warning first.
TEST_F(EvsemMqtt, PasswordFileOthersCanReadIsAWarning)
{
    const std::vector<ModeCase> cases = {
        {0600, false}, {0400, false}, {0640, true}, {0644, true}};
    Login watcher = {"watcher", "watch"};
    Broker broker(
        BrokerConfig{{{"bridge", "right"}, watcher}, false, false, ""});
    ASSERT_TRUE(broker.start()) << broker.log();
    int n = 0;
    for (const ModeCase& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        std::string file = broker.dir().write("pw" + std::to_string(n),
                                              "right\n");
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        std::string prefix = "mode/" + std::to_string(n++);
        auto sub = subscribe(broker, {prefix + "/#"}, watcher);
        LoggedBridge bridge(broker.dir(),
                            to(broker, {"-u", "bridge", "--password-file", file,
                                        "-t", prefix}));
        ASSERT_TRUE(arrives(*sub, prefix + AVAILABILITY, "online"));
        std::string log = bridge.log();
        EXPECT_EQ(countOf(log, "warning: --password-file " + file + ": "),
                  c.warns ? 1u : 0u)
            << log;
        EXPECT_EQ(log.find("evsem-mqtt: warning"),
                  c.warns ? 0u : std::string::npos)
            << log;
        EXPECT_TRUE(bridge.running());
    }
}

struct TlsCase {
    const char* what;
    // {ca}, {capath}, {other}, {cert}, {key}: the broker's files.
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* refusal; // null: it works; else in the one line
};

std::vector<std::string> withFiles(std::vector<std::string> v,
                                   const Broker& broker)
{
    const std::pair<std::string, std::string> files[] = {
        {"{ca}", broker.caFile()},         {"{capath}", broker.caPath()},
        {"{other}", broker.otherCaFile()}, {"{cert}", broker.clientCert()},
        {"{key}", broker.clientKey()},     {"{otherkey}", broker.otherKey()},
    };
    for (std::string& a : v)
        for (const auto& [token, path] : files)
            if (size_t at = a.find(token); at != std::string::npos)
                a.replace(at, token.size(), path);
    return v;
}

void expectTls(Broker& broker, const std::vector<TlsCase>& cases)
{
    int n = 0;
    for (const TlsCase& c : cases) {
        SCOPED_TRACE(c.what);
        support::ShmName sem("tls");
        Hev owner;
        ASSERT_EQ(support::createReported(sem.c_str(), &owner.h, FALSE),
                  NO_ERROR);
        std::string prefix = "tls/" + std::to_string(n++);
        auto sub = std::make_unique<Subscriber>(
            SubscriberConfig{broker.port(),
                             {prefix + "/#"},
                             {},
                             broker.caFile(),
                             broker.clientCert(),
                             broker.clientKey()});
        std::vector<std::string> args = withFiles(c.args, broker);
        args.insert(args.end(), {"-t", prefix, sem.name()});
        Bridge bridge(
            bridgeCommand(to(broker, args), withFiles(c.env, broker)));
        if (c.refusal == nullptr) {
            EXPECT_TRUE(arrives(*sub, prefix + AVAILABILITY, "online"));
            EXPECT_TRUE(arrives(*sub, prefix + STATE, "occupied"));
            EXPECT_TRUE(bridge.running());
        } else {
            support::Result r = bridge.finish(10s);
            EXPECT_TRUE(refused(r));
            EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
        }
    }
}

// clang-format off
const std::vector<TlsCase> TLS_CASES = {
    {"--cafile, the server's CA", {"--cafile", "{ca}"}, {}, nullptr},
    {"--capath, the server's CA", {"--capath", "{capath}"}, {}, nullptr},
    {"--tls-use-os-certs, the server's CA as the system's",
     {"--tls-use-os-certs"}, {"SSL_CERT_FILE={ca}"}, nullptr},
    {"--cafile, another CA", {"--cafile", "{other}"}, {}, "--cafile"},
    {"--tls-use-os-certs, the system's CAs", {"--tls-use-os-certs"}, {},
     "--tls-use-os-certs"},
};

const std::vector<TlsCase> CLIENT_CERT_CASES = {
    {"the CA's client certificate",
     {"--cafile", "{ca}", "--cert", "{cert}", "--key", "{key}"}, {}, nullptr},
    {"no client certificate", {"--cafile", "{ca}"}, {}, "--cert"},
    {"a key that does not match",
     {"--cafile", "{ca}", "--cert", "{cert}", "--key", "{otherkey}"}, {},
     "--key"},
};
// clang-format on

TEST_F(EvsemMqttTls, TlsWithTheServersCaOnly)
{
    Broker broker(BrokerConfig{{}, true, false, ""});
    ASSERT_TRUE(broker.start()) << broker.log();
    expectTls(broker, TLS_CASES);
}

TEST_F(EvsemMqttTls, ClientCertificateWhereTheBrokerWantsOne)
{
    BrokerConfig config;
    config.tls = config.requireCertificate = true;
    Broker broker(config);
    ASSERT_TRUE(broker.start()) << broker.log();
    expectTls(broker, CLIENT_CERT_CASES);
}

TEST_F(EvsemMqtt, TwoBridgesTwoPrefixesOneBroker)
{
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    support::ShmName semA("a"), semB("b");
    Hev a, b;
    ASSERT_EQ(support::createReported(semA.c_str(), &a.h, TRUE), NO_ERROR);
    ASSERT_EQ(support::createReported(semB.c_str(), &b.h, FALSE), NO_ERROR);
    auto sub = subscribe(broker, {"site/+/state", "site/+/availability"});
    // No -i: each has a client id of its own, or one would push the
    // other off the broker (and its will would say offline).
    Bridge bridgeA(to(broker, {"-t", "site/a", semA.name()}));
    ASSERT_TRUE(arrives(*sub, "site/a/availability", "online"));
    Bridge bridgeB(to(broker, {"-t", "site/b", semB.name()}));
    ASSERT_TRUE(arrives(*sub, "site/b/availability", "online"));
    EXPECT_TRUE(arrives(*sub, "site/a/state", "free"));
    EXPECT_TRUE(arrives(*sub, "site/b/state", "occupied"));

    size_t mark = sub->count();
    ASSERT_EQ(DosPostEventSem(b.h), NO_ERROR);
    EXPECT_TRUE(arrives(*sub, "site/b/state", "free", SOON, mark));

    using Texts = std::vector<std::string>;
    EXPECT_EQ(sub->payloads("site/a/state"), Texts{"free"}) << sub->describe();
    EXPECT_EQ(sub->payloads("site/a/availability"), Texts{"online"})
        << sub->describe();
    EXPECT_EQ(sub->payloads("site/b/availability"), Texts{"online"})
        << sub->describe();
    EXPECT_TRUE(bridgeA.running());
    EXPECT_TRUE(bridgeB.running());
}

struct QosCase {
    const char* what;
    std::vector<std::string> args;
    int qos;
};

// clang-format off
const std::vector<QosCase> QOS_CASES = {
    {"default", {}, 1},
    {"-q 0", {"-q", "0"}, 0},
    {"-q 2", {"-q", "2"}, 2},
};
// clang-format on

TEST_F(EvsemMqtt, QosIsTheOneGiven)
{
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    int n = 0;
    for (const QosCase& c : QOS_CASES) {
        SCOPED_TRACE(c.what);
        support::ShmName sem("qos");
        Hev owner;
        ASSERT_EQ(support::createReported(sem.c_str(), &owner.h, TRUE),
                  NO_ERROR);
        std::string prefix = "qos/" + std::to_string(n++);
        auto sub = subscribe(broker, {prefix + "/#"}); // at QoS 2
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-t", prefix, sem.name()});
        Bridge bridge(to(broker, args));
        for (const std::string& topic :
             {prefix + STATE, prefix + AVAILABILITY}) {
            auto m = sub->waitFor(topic, std::nullopt, SOON);
            ASSERT_TRUE(m) << sub->describe();
            EXPECT_EQ(m->qos, c.qos) << topic;
        }
    }
}

struct BadCase {
    const char* what;
    std::vector<std::string> args; // '@' is the temporary directory
    const char* names;             // what the line must name
};

// clang-format off
const std::vector<BadCase> BAD_CASES = {
    {"unknown option", {"--bogus"}, "--bogus"},
    {"unknown short option", {"-x"}, "-x"},
    {"port not a number", {"-p", "mqtt"}, "-p"},
    {"port 0", {"-p", "0"}, "-p"},
    {"port past 65535", {"-p", "65536"}, "-p"},
    {"port without a value", {"-p"}, "-p"},
    {"qos 3", {"-q", "3"}, "-q"},
    {"qos not a number", {"-q", "one"}, "-q"},
    {"keepalive not a number", {"-k", "soon"}, "-k"},
    {"an empty host", {"-h", ""}, "-h"},
    {"a protocol of none", {"-V", "mqttv4"}, "-V"},
    {"missing password file", {"-u", "bridge", "--password-file", "@/none"},
     "--password-file"},
    {"password file a directory", {"-u", "bridge", "--password-file", "@"},
     "--password-file"},
    {"a password and a password file",
     {"-u", "bridge", "-P", "right", "--password-file", "@/right"},
     "--password-file"},
    {"--cert without --key", {"--cafile", "@/right", "--cert", "@/right"},
     "--key"},
    {"--cert with the system's CAs only",
     {"--tls-use-os-certs", "--cert", "@/right", "--key", "@/right"},
     "--cert"},
    {"a missing --cafile", {"--cafile", "@/none"}, "--cafile"},
    {"a missing --capath", {"--capath", "@/none"}, "--capath"},
    {"a missing --key", {"--cafile", "@/right", "--cert", "@/right", "--key",
     "@/none"}, "--key"},
    {"a client id past 65535 bytes", {"-i", std::string(70000, 'x')}, "-i"},
    {"-i and -I", {"-i", "one", "-I", "two"}, "-I"},
    {"a prefix of malformed UTF-8", {"-t", "bad/\xff\xfe"}, "-t"},
    {"a wildcard in the prefix", {"-t", "bad/+"}, "-t"},
    {"an empty discovery prefix", {"--homeassistant="}, "--homeassistant"},
    {"a $SYS topic", {"-t", "$SYS/x"}, "-t '$SYS/x'"},
    {"a $ topic", {"-t", "$x/y"}, "-t '$x/y'"},
    {"an empty level in the prefix", {"-t", "a//b"}, "-t"},
    {"an empty level in the discovery prefix", {"--homeassistant=ha/"},
     "--homeassistant"},
    {"a prefix past 65535 bytes with its suffix",
     {"-t", std::string(65530, 'a')}, "-t"},
    {"a discovery topic past 65535 bytes",
     {"--homeassistant=" + std::string(65530, 'a')}, "--homeassistant"},
    {"a --cafile without a certificate", {"--cafile", "@/right"},
     "--cafile"},
    {"a malformed semaphore name", {"dcd_tracker"}, "dcd_tracker"},
    {"two names", {"\\SEM32\\ONE", "\\SEM32\\TWO"}, "TWO"},
};
// clang-format on

TEST_F(EvsemMqtt, BadOptionsAreOneLineAndExit2)
{
    // A broker to talk to: a bad option taken for good shows as a bridge
    // that runs on.
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    broker.dir().write("right", "right\n");
    for (const BadCase& c : BAD_CASES) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"-t", "bad"};
        for (const std::string& a : expand(c.args, broker.dir().path()))
            args.push_back(a);
        support::Result r = support::run(bridgeCommand(to(broker, args)), 10s);
        EXPECT_TRUE(refused(r));
        EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
    }
}

} // namespace
