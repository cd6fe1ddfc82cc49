// subscriber.h - an MQTT client of libmosquitto that subscribes to topics
// and keeps every message it gets, with the time it came, for a test to
// wait for.  It connects again by itself when the broker comes back.
#ifndef MQTT_SUBSCRIBER_H
#define MQTT_SUBSCRIBER_H

#include "mqtt/broker.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace mqtt {

using Clock = std::chrono::steady_clock;

struct Message {
    std::string topic;
    std::string payload;
    bool retained;
    int qos;
    Clock::time_point at;
};

struct SubscriberConfig {
    int port;
    std::vector<std::string> topics; // subscribed at QoS 2
    std::optional<Login> login;
    std::string cafile; // TLS when set
    std::string cert;   // and a client certificate, with its key
    std::string key;
    std::string host = "127.0.0.1";
};

class Subscriber {
public:
    // Connects and subscribes; throws std::runtime_error when that has not
    // happened within 5 s.
    explicit Subscriber(const SubscriberConfig& config);
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    // The first message on topic (with payload, when given) from the
    // from-th message on, waiting for it up to limit.
    std::optional<Message> waitFor(const std::string& topic,
                                   const std::optional<std::string>& payload,
                                   Clock::duration limit, size_t from = 0);
    // Publishes, QoS 1; false when the library refuses at once.
    bool publish(const std::string& topic, const std::string& payload,
                 bool retain);
    // The first message on a topic that starts with start, from the
    // from-th message on, waiting for it up to limit.
    std::optional<Message> waitUnder(const std::string& start,
                                     Clock::duration limit, size_t from = 0);
    // The messages so far: a mark for waitFor's from.
    size_t count();
    // The payloads on topic, in the order they came.
    std::vector<std::string> payloads(const std::string& topic);
    // Every message with its time since the start, for a failure.
    std::string describe();

private:
    void stop();
    static void onConnect(mosquitto* m, void* self, int rc);
    static void onSubscribe(mosquitto* m, void* self, int mid, int count,
                            const int* granted);
    static void onMessage(mosquitto* m, void* self,
                          const mosquitto_message* msg);

    SubscriberConfig config_;
    Clock::time_point started_ = Clock::now();
    mosquitto* mosq_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Message> messages_;
    size_t subscribed_ = 0;
    std::string refused_;
};

} // namespace mqtt

#endif
