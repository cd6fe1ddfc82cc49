#include "mqtt/harness.h"

#include <fstream>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace mqtt {

support::Command bridgeCommand(const std::vector<std::string>& args,
                               const std::vector<std::string>& env)
{
    support::Command cmd;
    cmd.argv = {EVSEM_MQTT_PATH};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.env = env;
    return cmd;
}

int LoggedBridge::serial_ = 0;

LoggedBridge::LoggedBridge(const TempDir& dir,
                           const std::vector<std::string>& args,
                           const std::vector<std::string>& env)
    : LoggedBridge(dir, bridgeCommand(args, env))
{
}

LoggedBridge::LoggedBridge(const TempDir& dir, const support::Command& command)
    : path_(dir.path() + "/bridge." + std::to_string(serial_++) + ".log")
{
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                  0600);
    if (fd < 0)
        throw std::runtime_error("open " + path_);
    process_ = std::make_unique<support::Process>(command,
                                                  support::Streams{fd, fd});
    close(fd);
}

LoggedBridge::~LoggedBridge() = default;

support::Outcome LoggedBridge::finish(std::chrono::milliseconds limit)
{
    return process_->finish(limit).outcome;
}

std::string LoggedBridge::log() const
{
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t LoggedBridge::lines() const
{
    return countOf(log(), "\n");
}

bool LoggedBridge::saysMore(size_t n, Clock::duration limit) const
{
    auto end = Clock::now() + limit;
    while (lines() <= n) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool LoggedBridge::says(const std::string& text, Clock::duration limit) const
{
    auto end = Clock::now() + limit;
    while (log().find(text) == std::string::npos) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::vector<std::string> to(const Broker& broker,
                            const std::vector<std::string>& rest)
{
    std::vector<std::string> args = {"-h", broker.address(), "-p",
                                     broker.portText()};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
}

std::unique_ptr<Subscriber> subscribe(const Broker& broker,
                                      const std::vector<std::string>& topics,
                                      std::optional<Login> login,
                                      const std::string& cafile)
{
    return std::make_unique<Subscriber>(SubscriberConfig{
        broker.port(), topics, login, cafile, "", "", broker.address()});
}

namespace {

std::string seconds(Clock::duration d)
{
    return std::to_string(d / 1s) + " s";
}

} // namespace

::testing::AssertionResult arrives(Subscriber& s, const std::string& topic,
                                   const std::string& payload,
                                   Clock::duration limit, size_t from)
{
    if (s.waitFor(topic, payload, limit, from))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "no \"" << payload << "\" on " << topic << " within "
           << seconds(limit) << "; " << s.describe();
}

::testing::AssertionResult retained(Subscriber& s, const std::string& topic,
                                    const std::string& payload)
{
    std::optional<Message> m = s.waitFor(topic, std::nullopt, SOON);
    if (m && m->payload == payload && m->retained)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "not a retained \"" << payload << "\" first on " << topic << "; "
           << s.describe();
}

::testing::AssertionResult refused(const support::Result& r)
{
    const std::string& e = r.err;
    if (r.outcome == support::Outcome::exited(2) && r.out.empty() &&
        e.rfind("evsem-mqtt: ", 0) == 0 && e.size() > 12 &&
        e.find('\n') == e.size() - 1)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r.outcome << ", stdout \"" << r.out
                                         << "\", stderr \"" << e << "\"";
}

size_t countOf(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size()))
        n++;
    return n;
}

void EvsemMqtt::SetUp()
{
    if (access(MOSQUITTO, X_OK) != 0)
        GTEST_SKIP() << MOSQUITTO << " is missing: apt-get install mosquitto";
}

void EvsemMqttTls::SetUp()
{
    EvsemMqtt::SetUp();
    if (!IsSkipped() && access(OPENSSL, X_OK) != 0)
        GTEST_SKIP() << OPENSSL << " is missing: apt-get install openssl";
}

} // namespace mqtt
