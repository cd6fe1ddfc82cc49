// harness.h - what the bridge's tests share: the bridge run as a child,
// its arguments towards a test's broker, a subscriber, and the checks of
// what arrives.
#ifndef MQTT_HARNESS_H
#define MQTT_HARNESS_H

#include "mqtt/broker.h"
#include "mqtt/subscriber.h"
#include "support/process.h"

#include <doscalls.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mqtt {

using namespace std::chrono_literals;

// What follows at once, with room for a loaded machine.
inline constexpr auto SOON = 5s;
// A reconnection: the back-off's first steps are 1, 2 and 4 s.
inline constexpr auto RECONNECT = 20s;
// The broker sends the will within 1.5 times the keepalive (-k 5).
inline constexpr auto WILL = 15s;

inline const std::string STATE = "/state";
inline const std::string SINCE = "/since";
inline const std::string AVAILABILITY = "/availability";

// A handle this process closes at the end.
struct Hev {
    HEV h = 0;
    ~Hev()
    {
        if (h != 0)
            DosCloseEventSem(h);
    }
};

support::Command bridgeCommand(const std::vector<std::string>& args,
                               const std::vector<std::string>& env = {});

// The bridge running in the background.
struct Bridge : support::Process {
    explicit Bridge(const std::vector<std::string>& args)
        : support::Process(bridgeCommand(args))
    {
    }
    explicit Bridge(const support::Command& command) : support::Process(command)
    {
    }
};

// The bridge with its standard output and error in a file, to be read
// while it runs.
class LoggedBridge {
public:
    LoggedBridge(const TempDir& dir, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {});
    LoggedBridge(const TempDir& dir, const support::Command& command);
    ~LoggedBridge();
    LoggedBridge(const LoggedBridge&) = delete;
    LoggedBridge& operator=(const LoggedBridge&) = delete;

    pid_t pid() const { return process_->pid(); }
    bool running() { return process_->running(); }
    support::Outcome finish(std::chrono::milliseconds limit);
    std::string log() const;
    // The lines so far.
    size_t lines() const;
    // True once the log has more than n lines, within limit.
    bool saysMore(size_t n, Clock::duration limit) const;
    // True once text is in the log, within limit.
    bool says(const std::string& text, Clock::duration limit) const;

private:
    static int serial_;
    std::string path_;
    std::unique_ptr<support::Process> process_;
};

// To the broker at its address, then the rest.
std::vector<std::string> to(const Broker& broker,
                            const std::vector<std::string>& rest);

std::unique_ptr<Subscriber> subscribe(const Broker& broker,
                                      const std::vector<std::string>& topics,
                                      std::optional<Login> login = {},
                                      const std::string& cafile = "");

// The payload on topic from the from-th message on, within limit.
::testing::AssertionResult arrives(Subscriber& s, const std::string& topic,
                                   const std::string& payload,
                                   Clock::duration limit = SOON,
                                   size_t from = 0);

// For a subscriber that has just come: the first message on topic is
// payload, retained.
::testing::AssertionResult retained(Subscriber& s, const std::string& topic,
                                    const std::string& payload);

// Exit 2, nothing on standard output, one line on standard error that
// names the program.
::testing::AssertionResult refused(const support::Result& r);

// Occurrences of part in text.
size_t countOf(const std::string& text, const std::string& part);

// Skips a test without the broker.
class EvsemMqtt : public ::testing::Test {
protected:
    void SetUp() override;
};

// The same for TLS tests, which want openssl too.
class EvsemMqttTls : public EvsemMqtt {
protected:
    void SetUp() override;
};

} // namespace mqtt

#endif
