// evsem-mqtt.cpp - publish a named event semaphore's state to an MQTT
// broker, so that other machines see the line.
//
// Three threads: the main one waits for a stop signal; the network one
// connects, runs libmosquitto's loop and reconnects with a back-off of 1 s
// doubling up to 30 s; the line one opens the semaphore read-only and
// publishes every change of it, retained.  "offline" on the availability
// topic is the will, sent by the broker when the bridge vanishes, and
// published by the bridge itself at a clean stop.  Idle, the network
// thread sleeps until the next keepalive and the line thread until the
// semaphore changes.

#include "options.h"

#include "line_state.h"
#include "std_fds.h"

#include <doscalls.h>
#include <lxevsem.h>

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>

namespace {

constexpr int EXIT_FAILED = 2;
constexpr int FIRST_DELAY_S = 1;
constexpr int LAST_DELAY_S = 30;
constexpr auto LOOK_AGAIN = std::chrono::seconds(
    1); // for a semaphore yet to come

class Bridge {
public:
    explicit Bridge(const Options& opts)
        : opts(opts), stateTopic(opts.prefix + "/state"),
          availabilityTopic(opts.prefix + "/availability")
    {
    }
    ~Bridge()
    {
        if (mosq != nullptr)
            mosquitto_destroy(mosq);
    }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    bool setUp();
    void runNetwork();
    void runLine();
    void stop();
    // Empty unless the broker or TLS refused us for good.
    const std::string& fatal() const { return failure; }

private:
    static void onConnect(mosquitto*, void* self, int rc);
    static void onDisconnect(mosquitto*, void* self, int rc);
    static void onLog(mosquitto*, void* self, int level, const char* text);

    void publish(const std::string& topic, const char* payload);
    void report(const char* state);
    void fail(const std::string& why);
    bool pause(std::chrono::seconds length);
    APIRET watch(HEV hev);
    std::string where() const
    {
        return opts.host + ":" + std::to_string(opts.port);
    }

    Options opts;
    std::string stateTopic;
    std::string availabilityTopic;
    mosquitto* mosq = nullptr;

    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    bool connected = false;
    bool lostSaid = false;
    int delay = FIRST_DELAY_S;
    const char* current = nullptr; // until the first look
    std::string failure;
    std::string lastError;
    std::atomic<HEV> watched{0};
};

bool Bridge::setUp()
{
    mosq = mosquitto_new(
        opts.clientId.empty() ? nullptr : opts.clientId.c_str(), true, this);
    if (mosq == nullptr) {
        fprintf(stderr, "evsem-mqtt: %s\n", strerror(errno));
        return false;
    }
    mosquitto_threaded_set(mosq, true);
    mosquitto_connect_callback_set(mosq, onConnect);
    mosquitto_disconnect_callback_set(mosq, onDisconnect);
    mosquitto_log_callback_set(mosq, onLog);
    int rc = mosquitto_will_set(mosq, availabilityTopic.c_str(), 7, "offline",
                                opts.qos, true);
    if (rc == MOSQ_ERR_SUCCESS && !opts.user.empty())
        rc = mosquitto_username_pw_set(mosq, opts.user.c_str(),
                                       opts.hasPassword ? opts.password.c_str()
                                                        : nullptr);
    auto orNull = [](const std::string& s) {
        return s.empty() ? nullptr : s.c_str();
    };
    if (rc == MOSQ_ERR_SUCCESS && opts.tls())
        rc = mosquitto_tls_set(mosq, orNull(opts.cafile), orNull(opts.capath),
                               orNull(opts.cert), orNull(opts.key), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "evsem-mqtt: %s\n", mosquitto_strerror(rc));
        return false;
    }
    return true;
}

void Bridge::publish(const std::string& topic, const char* payload)
{
    (void)mosquitto_publish(mosq, nullptr, topic.c_str(),
                            static_cast<int>(strlen(payload)), payload,
                            opts.qos, true);
}

// Sent now when connected, else with the next connection.
void Bridge::report(const char* state)
{
    std::lock_guard<std::mutex> guard(lock);
    if (stopping)
        return; // the stop's close of the semaphore is no news
    current = state;
    if (connected)
        publish(stateTopic, state);
}

void Bridge::onConnect(mosquitto*, void* self, int rc)
{
    auto* b = static_cast<Bridge*>(self);
    std::lock_guard<std::mutex> guard(b->lock);
    if (rc == 0) {
        b->connected = true;
        b->delay = FIRST_DELAY_S;
        b->lostSaid = false;
        fprintf(stderr, "evsem-mqtt: connected to %s\n", b->where().c_str());
        b->publish(b->availabilityTopic, "online");
        if (b->current != nullptr)
            b->publish(b->stateTopic, b->current);
        return;
    }
    // Wrong credentials or identity: trying again cannot help.
    if (rc == 1 || rc == 2 || rc == 4 || rc == 5) {
        b->failure = b->where() + ": " + mosquitto_connack_string(rc);
        b->stopping = true;
        b->wake.notify_all();
        (void)mosquitto_disconnect(b->mosq);
    }
}

void Bridge::onDisconnect(mosquitto*, void* self, int rc)
{
    auto* b = static_cast<Bridge*>(self);
    std::lock_guard<std::mutex> guard(b->lock);
    b->connected = false;
    if (rc != 0 && !b->stopping && !b->lostSaid) {
        fprintf(stderr, "evsem-mqtt: %s: connection lost; reconnecting\n",
                b->where().c_str());
        b->lostSaid = true;
    }
}

void Bridge::onLog(mosquitto*, void* self, int level, const char* text)
{
    if ((level & MOSQ_LOG_ERR) != 0)
        static_cast<Bridge*>(self)->lastError = text;
}

void Bridge::fail(const std::string& why)
{
    std::lock_guard<std::mutex> guard(lock);
    failure = where() + ": " + why;
    stopping = true;
    wake.notify_all();
}

// False once stopping.
bool Bridge::pause(std::chrono::seconds length)
{
    std::unique_lock<std::mutex> guard(lock);
    return !wake.wait_for(guard, length, [this] { return stopping; });
}

// Errors no retry can mend: the set-up, TLS, or the broker's answer.
bool isFinal(int rc)
{
    switch (rc) {
    case MOSQ_ERR_INVAL:
    case MOSQ_ERR_NOMEM:
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_TLS_HANDSHAKE:
    case MOSQ_ERR_NOT_SUPPORTED:
    case MOSQ_ERR_AUTH:
    case MOSQ_ERR_OCSP:
        return true;
    default:
        return false;
    }
}

void Bridge::runNetwork()
{
    int rc = mosquitto_connect(mosq, opts.host.c_str(), opts.port,
                               opts.keepalive);
    for (;;) {
        // Until the next keepalive, or a packet of the line thread.
        while (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_loop(mosq, opts.keepalive * 1000, 1);
        if (isFinal(rc)) {
            fail(lastError.empty() ? mosquitto_strerror(rc) : lastError);
            return;
        }
        int seconds;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (stopping)
                return;
            seconds = delay;
            delay = std::min(delay * 2, LAST_DELAY_S);
            if (!lostSaid && rc != MOSQ_ERR_CONN_LOST) {
                fprintf(stderr, "evsem-mqtt: %s: %s; trying again\n",
                        where().c_str(), mosquitto_strerror(rc));
                lostSaid = true;
            }
        }
        if (!pause(std::chrono::seconds(seconds)))
            return;
        rc = mosquitto_reconnect(mosq);
    }
}

// Until the handle goes or the object is replaced (ERROR_SEM_OWNER_DIED).
APIRET Bridge::watch(HEV hev)
{
    LXSEMSTATE st;
    APIRET rc = LxQueryEventSemState(hev, &st);
    if (rc != NO_ERROR)
        return rc;
    report(lineState(st));
    LXSEMSTATE seen = st;
    while ((rc = LxWaitEventSemChange(hev, SEM_INDEFINITE_WAIT, &st)) ==
           NO_ERROR) {
        // A spell between two looks is a message of its own.
        if (const char* missed = missedSpell(seen, st))
            report(missed);
        report(lineState(st));
        seen = st;
    }
    return rc;
}

// Replaced or not there yet: the name is opened again.
void Bridge::runLine()
{
    for (;;) {
        HEV hev = 0;
        APIRET rc = DosOpenEventSem(opts.name.c_str(), &hev);
        if (rc == NO_ERROR) {
            watched = hev;
            {
                std::lock_guard<std::mutex> guard(lock);
                if (stopping)
                    rc = ERROR_INVALID_HANDLE;
            }
            if (rc == NO_ERROR)
                rc = watch(hev);
            if (watched.exchange(0) != 0)
                DosCloseEventSem(hev);
            if (rc == ERROR_SEM_OWNER_DIED)
                continue; // a new object under the name: at once
        }
        report("unknown");
        if (!pause(LOOK_AGAIN))
            return;
    }
}

// A clean stop: "offline" goes out, then the connection.
void Bridge::stop()
{
    std::lock_guard<std::mutex> guard(lock);
    stopping = true;
    wake.notify_all();
    HEV hev = watched.exchange(0);
    if (hev != 0)
        DosCloseEventSem(hev); // ends the line thread's wait
    if (connected)
        publish(availabilityTopic, "offline");
    (void)mosquitto_disconnect(mosq);
}

} // namespace

int main(int argc, char* argv[])
{
    fillStandardDescriptors();
    Options opts;
    switch (parseOptions(argc, argv, opts)) {
    case Parsed::DONE:
        return fflush(stdout) == 0 ? 0 : EXIT_FAILED;
    case Parsed::BAD:
        return EXIT_FAILED;
    case Parsed::RUN:
        break;
    }
    // Signals reach only the main thread's sigwait.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    signal(SIGPIPE, SIG_IGN);

    mosquitto_lib_init();
    int status = EXIT_FAILED;
    {
        Bridge bridge(opts);
        if (bridge.setUp()) {
            pthread_t self = pthread_self();
            std::thread network([&] {
                bridge.runNetwork();
                pthread_kill(self, SIGUSR1);
            });
            std::thread line([&] { bridge.runLine(); });
            int sig = 0;
            sigwait(&stops, &sig);
            bridge.stop();
            network.join();
            line.join();
            status = bridge.fatal().empty() ? 0 : EXIT_FAILED;
            if (status != 0)
                fprintf(stderr, "evsem-mqtt: %s\n", bridge.fatal().c_str());
        }
    }
    mosquitto_lib_cleanup();
    return status;
}
