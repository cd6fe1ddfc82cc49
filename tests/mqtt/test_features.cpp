// test_features.cpp - what the bridge offers beyond the state: MQTT v5's
// word on a refused publish, Home Assistant's discovery, the time of the
// last change.

#include "mqtt/harness.h"
#include "mqtt/json.h"
#include "support/sem_children.h"
#include "support/shm_name.h"

#include <cctype>
#include <ctime>
#include <regex>
#include <thread>

#include <unistd.h>

namespace {

using namespace mqtt;

TEST_F(EvsemMqtt, RefusedPublishIsSaidUnderMqttV5)
{
    BrokerConfig config;
    config.acl = "topic readwrite acl/+/availability\n";
    Broker broker(config);
    ASSERT_TRUE(broker.start()) << broker.log();
    support::ShmName sem("acl");
    Hev owner;
    ASSERT_EQ(support::createReported(sem.c_str(), &owner.h, TRUE), NO_ERROR);
    auto sub = subscribe(broker, {"acl/#"});
    LoggedBridge bridge(
        broker.dir(), to(broker, {"-V", "mqttv5", "-t", "acl/0", sem.name()}));
    ASSERT_TRUE(arrives(*sub, "acl/0" + AVAILABILITY, "online"));
    EXPECT_TRUE(
        bridge.says("the broker refused acl/0/state: Not authorized", SOON))
        << bridge.log();
    // Said once, not at every change.
    ULONG count = 0;
    ASSERT_EQ(DosResetEventSem(owner.h, &count), NO_ERROR);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(countOf(bridge.log(), "acl/0/state"), 1u) << bridge.log();
    EXPECT_TRUE(bridge.running());
}

struct DiscoveryCase {
    const char* what;
    const char* option;
    const char* discovery; // its prefix
};

// clang-format off
const std::vector<DiscoveryCase> DISCOVERY_CASES = {
    {"the default prefix", "--homeassistant", "homeassistant"},
    {"a prefix of its own", "--homeassistant=ha-test", "ha-test"},
};
// clang-format on

std::string hostName()
{
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return host;
}

// The bridge's application id.
constexpr const char* APP_ID = "ca0075cb0baa4682bbf02000585b591d";
constexpr const char* SYSTEMD_ID128 = "/usr/bin/systemd-id128";

// The machine id hashed for the bridge, as systemd does it; empty when
// this machine has none or no systemd-id128.
std::string appSpecificMachineId()
{
    if (access(SYSTEMD_ID128, X_OK) != 0)
        return "";
    support::Result r = support::run(
        {{SYSTEMD_ID128, "-a", APP_ID, "machine-id"}, {}, {}}, 10s);
    if (r.outcome != support::Outcome::exited(0) || r.out.size() != 33)
        return "";
    return r.out.substr(0, 32);
}

// "\SEM32\Test.1" is "test_1".
std::string lineId(const std::string& name)
{
    std::string line = name.substr(7);
    for (char& c : line) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-')
            c = '_';
    }
    return line;
}

// Every field Home Assistant needs of an MQTT binary_sensor with its
// availability and device, and the topics the bridge publishes; its ids
// are the machine's and the line's, never the host name.
void expectConfig(const Message& m, const std::string& prefix,
                  const std::string& discovery, const std::string& machine,
                  const std::string& sem)
{
    std::string error;
    std::optional<Json> j = parseJson(m.payload, error);
    ASSERT_TRUE(j) << error << ": " << m.payload;
    ASSERT_EQ(j->kind, Json::OBJECT) << m.payload;
    std::optional<std::string> id = j->string("unique_id");
    ASSERT_TRUE(id) << m.payload;
    EXPECT_TRUE(std::regex_match(*id, std::regex("[a-zA-Z0-9_-]+"))) << *id;
    EXPECT_EQ(*id, machine + "_" + lineId(sem));
    EXPECT_EQ(m.topic, discovery + "/binary_sensor/" + *id + "/config");
    EXPECT_TRUE(j->string("name").value_or("").size() > 0) << m.payload;
    EXPECT_EQ(j->string("state_topic"), prefix + STATE);
    EXPECT_EQ(j->string("payload_on"), "occupied");
    EXPECT_EQ(j->string("payload_off"), "free");
    EXPECT_EQ(j->string("device_class"), "occupancy");
    EXPECT_EQ(j->string("availability_topic"), prefix + AVAILABILITY);
    EXPECT_EQ(j->string("payload_available"), "online");
    EXPECT_EQ(j->string("payload_not_available"), "offline");
    const Json* device = j->get("device");
    ASSERT_TRUE(device != nullptr && device->kind == Json::OBJECT) << m.payload;
    EXPECT_EQ(device->string("name"), hostName());
    const Json* ids = device->get("identifiers");
    ASSERT_TRUE(ids != nullptr && ids->kind == Json::ARRAY &&
                ids->items.size() == 1 && ids->items[0].kind == Json::STRING)
        << m.payload;
    EXPECT_EQ(ids->items[0].text, "evsem-mqtt_" + machine) << m.payload;
}

TEST_F(EvsemMqtt, HomeAssistantDiscoveryIsABinarySensor)
{
    std::string machine = appSpecificMachineId();
    if (machine.empty())
        GTEST_SKIP() << "no machine id from " << SYSTEMD_ID128
                     << " machine-id (systemd-machine-id-setup)";
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    int n = 0;
    for (const DiscoveryCase& c : DISCOVERY_CASES) {
        SCOPED_TRACE(c.what);
        support::ShmName sem("ha");
        Hev owner;
        ASSERT_EQ(support::createReported(sem.c_str(), &owner.h, FALSE),
                  NO_ERROR);
        std::string prefix = "ha/" + std::to_string(n++);
        std::string discovery = c.discovery;
        auto sub = subscribe(broker, {discovery + "/#", prefix + "/#"});
        Bridge bridge(to(broker, {c.option, "-t", prefix, sem.name()}));
        ASSERT_TRUE(arrives(*sub, prefix + STATE, "occupied"));
        std::optional<Message> m = sub->waitUnder(discovery + "/", SOON);
        ASSERT_TRUE(m) << sub->describe();
        expectConfig(*m, prefix, discovery, machine, sem.name());
        auto late = subscribe(broker, {discovery + "/#"});
        EXPECT_TRUE(retained(*late, m->topic, m->payload));

        // Home Assistant's birth: the config again.
        size_t mark = sub->count();
        ASSERT_TRUE(sub->publish(discovery + "/status", "online", false));
        EXPECT_TRUE(arrives(*sub, m->topic, m->payload, SOON, mark));
        EXPECT_TRUE(bridge.running());
    }
}

// "2026-12-23T23:10:00.123+01:00" as seconds since the epoch.
std::optional<double> epochOf(const std::string& t)
{
    std::smatch m;
    static const std::regex FORM(
        R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})([+-])(\d\d):(\d\d))");
    if (!std::regex_match(t, m, FORM))
        return std::nullopt;
    auto num = [&](int i) { return std::stoi(m[i].str()); };
    tm parts = {};
    parts.tm_year = num(1) - 1900;
    parts.tm_mon = num(2) - 1;
    parts.tm_mday = num(3);
    parts.tm_hour = num(4);
    parts.tm_min = num(5);
    parts.tm_sec = num(6);
    int offset = (num(9) * 60 + num(10)) * 60 * (m[8].str() == "-" ? -1 : 1);
    return double(timegm(&parts) - offset) + num(7) / 1000.0;
}

double now()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

TEST_F(EvsemMqtt, SinceIsTheTimeOfTheLastChange)
{
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    support::ShmName sem("since");
    Hev owner;
    ASSERT_EQ(support::createReported(sem.c_str(), &owner.h, FALSE), NO_ERROR);
    auto sub = subscribe(broker, {"since/#"});
    double started = now();
    Bridge bridge(to(broker, {"-t", "since", sem.name()}));
    ASSERT_TRUE(arrives(*sub, "since" + STATE, "occupied"));
    auto first = sub->waitFor("since" + SINCE, std::nullopt, SOON);
    ASSERT_TRUE(first) << sub->describe();
    std::optional<double> t0 = epochOf(first->payload);
    ASSERT_TRUE(t0) << first->payload;
    EXPECT_GE(*t0, started - 1);
    EXPECT_LE(*t0, now() + 1);

    std::this_thread::sleep_for(100ms);
    size_t mark = sub->count();
    double posted = now();
    ASSERT_EQ(DosPostEventSem(owner.h), NO_ERROR);
    ASSERT_TRUE(arrives(*sub, "since" + STATE, "free", SOON, mark));
    auto next = sub->waitFor("since" + SINCE, std::nullopt, SOON, mark);
    ASSERT_TRUE(next) << sub->describe();
    std::optional<double> t1 = epochOf(next->payload);
    ASSERT_TRUE(t1) << next->payload;
    EXPECT_GE(*t1, posted - 0.01);
    EXPECT_LE(*t1, now() + 0.01);
    // Right after its state.
    EXPECT_GT(next->at, sub->waitFor("since" + STATE, "free", 0s, mark)->at);

    auto late = subscribe(broker, {"since/#"});
    EXPECT_TRUE(retained(*late, "since" + SINCE, next->payload));
}

} // namespace
