#include "mqtt/subscriber.h"

#include <mosquitto.h>

#include <csignal>
#include <sstream>
#include <stdexcept>

namespace mqtt {

namespace {

using namespace std::chrono_literals;

// A TLS write to a broker that has just closed would end this process:
// some libmosquitto and OpenSSL versions do not keep SIGPIPE away.
void libInit()
{
    static const int once = [] {
        signal(SIGPIPE, SIG_IGN);
        return mosquitto_lib_init();
    }();
    (void)once;
}

void check(int rc, const char* what)
{
    if (rc != MOSQ_ERR_SUCCESS)
        throw std::runtime_error(std::string("subscriber: ") + what + ": " +
                                 mosquitto_strerror(rc));
}

} // namespace

Subscriber::Subscriber(const SubscriberConfig& config) : config_(config)
{
    libInit();
    mosq_ = mosquitto_new(nullptr, true, this);
    if (mosq_ == nullptr)
        throw std::runtime_error("subscriber: mosquitto_new");
    mosquitto_connect_callback_set(mosq_, onConnect);
    mosquitto_subscribe_callback_set(mosq_, onSubscribe);
    mosquitto_message_callback_set(mosq_, onMessage);
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    if (config_.login)
        check(mosquitto_username_pw_set(mosq_, config_.login->user.c_str(),
                                        config_.login->password.c_str()),
              "username");
    if (!config_.cafile.empty())
        check(mosquitto_tls_set(
                  mosq_, config_.cafile.c_str(), nullptr,
                  config_.cert.empty() ? nullptr : config_.cert.c_str(),
                  config_.key.empty() ? nullptr : config_.key.c_str(), nullptr),
              "tls");
    int rc = mosquitto_connect(mosq_, config_.host.c_str(), config_.port, 60);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_loop_start(mosq_);
    if (rc != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(mosq_);
        check(rc, "connect");
    }
    bool up;
    {
        std::unique_lock lock(mutex_);
        up = changed_.wait_for(lock, 5s, [this] {
            return subscribed_ >= config_.topics.size() || !refused_.empty();
        }) && refused_.empty();
    }
    if (!up) {
        // The loop's thread holds this: it goes first.
        stop();
        throw std::runtime_error("subscriber: not subscribed within 5 s " +
                                 refused_);
    }
}

Subscriber::~Subscriber()
{
    stop();
}

void Subscriber::stop()
{
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

// Again at each connection: the session is clean.
void Subscriber::onConnect(mosquitto* m, void* self, int rc)
{
    auto* s = static_cast<Subscriber*>(self);
    if (rc != 0) {
        std::lock_guard lock(s->mutex_);
        s->refused_ = mosquitto_connack_string(rc);
        s->changed_.notify_all();
        return;
    }
    for (const std::string& t : s->config_.topics)
        mosquitto_subscribe(m, nullptr, t.c_str(), 2);
}

void Subscriber::onSubscribe(mosquitto*, void* self, int, int, const int*)
{
    auto* s = static_cast<Subscriber*>(self);
    std::lock_guard lock(s->mutex_);
    s->subscribed_++;
    s->changed_.notify_all();
}

void Subscriber::onMessage(mosquitto*, void* self, const mosquitto_message* msg)
{
    auto* s = static_cast<Subscriber*>(self);
    std::string payload(static_cast<const char*>(msg->payload),
                        static_cast<size_t>(msg->payloadlen));
    std::lock_guard lock(s->mutex_);
    s->messages_.push_back(
        {msg->topic, payload, msg->retain, msg->qos, Clock::now()});
    s->changed_.notify_all();
}

std::optional<Message> Subscriber::waitFor(
    const std::string& topic, const std::optional<std::string>& payload,
    Clock::duration limit, size_t from)
{
    std::optional<Message> found;
    auto match = [&] {
        for (size_t i = from; i < messages_.size(); i++) {
            const Message& m = messages_[i];
            if (m.topic == topic && (!payload || m.payload == *payload)) {
                found = m;
                return true;
            }
        }
        return false;
    };
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, match);
    return found;
}

bool Subscriber::publish(const std::string& topic, const std::string& payload,
                         bool retain)
{
    return mosquitto_publish(mosq_, nullptr, topic.c_str(),
                             static_cast<int>(payload.size()), payload.data(),
                             1, retain) == MOSQ_ERR_SUCCESS;
}

std::optional<Message> Subscriber::waitUnder(const std::string& start,
                                             Clock::duration limit, size_t from)
{
    std::optional<Message> found;
    auto match = [&] {
        for (size_t i = from; i < messages_.size(); i++) {
            if (messages_[i].topic.rfind(start, 0) == 0) {
                found = messages_[i];
                return true;
            }
        }
        return false;
    };
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, match);
    return found;
}

size_t Subscriber::count()
{
    std::lock_guard lock(mutex_);
    return messages_.size();
}

std::vector<std::string> Subscriber::payloads(const std::string& topic)
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> p;
    for (const Message& m : messages_)
        if (m.topic == topic)
            p.push_back(m.payload);
    return p;
}

std::string Subscriber::describe()
{
    std::lock_guard lock(mutex_);
    std::ostringstream out;
    out << "messages of the subscriber to";
    for (const std::string& t : config_.topics)
        out << " " << t;
    out << ":\n";
    for (const Message& m : messages_)
        out << "  " << (m.at - started_) / 1ms << " ms " << m.topic << " \""
            << m.payload << "\"" << (m.retained ? " retained" : "") << " qos "
            << m.qos << "\n";
    return out.str();
}

} // namespace mqtt
