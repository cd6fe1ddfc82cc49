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
//
// Each connection has a client of its own: what an earlier one left
// unacknowledged is never sent again, so no old state can land after the
// current one, which every connection publishes anew.
//
// A stop ends every wait at once: the connect (see connect.h), the
// back-off, the loop, which gets FLUSH to send "offline"; a name lookup
// alone cannot be ended, and the process then exits without it.

#include "connect.h"
#include "discovery.h"
#include "failures.h"
#include "options.h"
#include "protocol.h"
#include "tls_watch.h"

#include "line_state.h"
#include "std_fds.h"

#include <doscalls.h>
#include <lxevsem.h>

#include <mosquitto.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int EXIT_FAILED = 2;
constexpr int FIRST_DELAY_S = 1;
constexpr int LAST_DELAY_S = 30;
// A connection that lasted this long ends a spell of trouble: the
// back-off starts again from 1 s.  Longer than the longest delay, so that
// two bridges with one client id, taking each other's place in turn, slow
// down instead of resetting each other.
constexpr auto STEADY = std::chrono::seconds(2 * LAST_DELAY_S);
constexpr auto LOOK_AGAIN = std::chrono::seconds(1); // for a semaphore to come
constexpr char TAKEN_OVER[] = "session taken over by another client with -i ";
// Of a TLS connection whose end gave no reason.
constexpr int TRIES_AT_ONCE = 2;
// After a stop: for "offline" and the disconnection to go out, and for
// the threads to end, whatever the network does.
constexpr auto FLUSH = std::chrono::milliseconds(40);
constexpr auto STOP_LIMIT = std::chrono::milliseconds(80);

class Bridge {
public:
    explicit Bridge(const Options& opts)
        : opts(opts), stateTopic(opts.prefix + "/state"),
          sinceTopic(opts.prefix + "/since"),
          availabilityTopic(opts.prefix + "/availability")
    {
        if (!opts.homeassistant.empty()) {
            configTopic = discoveryTopic(opts);
            config = discoveryConfig(opts);
            statusTopic = opts.homeassistant + "/status";
        }
    }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    void runNetwork();
    void runLine();
    void stop();
    // False when a thread is still held by the network (a name lookup)
    // after limit.
    bool ended(std::chrono::milliseconds limit);
    void threadEnded();
    // Empty unless the options or the credentials are wrong for good.
    const std::string& fatal() const { return failure; }

private:
    static void onConnect(mosquitto*, void* self, int rc, int,
                          const mosquitto_property*);
    static void onDisconnect(mosquitto*, void* self, int rc,
                             const mosquitto_property*);
    static void onPublish(mosquitto*, void* self, int mid, int reason,
                          const mosquitto_property*);
    static void onMessage(mosquitto*, void* self, const mosquitto_message*,
                          const mosquitto_property*);
    static void onLog(mosquitto*, void* self, int level, const char* text);

    mosquitto* newClient();
    int session(mosquitto* m, bool& wasUp);
    void afterSession(int rc, int err, bool wasUp);
    int publish(const std::string& topic, const std::string& payload);
    void announce();
    void report(const char* state);
    void say(const std::string& why, const std::string& cause);
    void fail(const std::string& why);
    bool pause(std::chrono::seconds length);
    APIRET watch(HEV hev);
    std::string where() const
    {
        return opts.host + ":" + std::to_string(opts.port);
    }

    const Options opts;
    const std::string stateTopic;
    const std::string sinceTopic;
    const std::string availabilityTopic;
    std::string configTopic;
    std::string config;
    std::string statusTopic;

    std::mutex lock;
    std::condition_variable wake;
    mosquitto* mosq = nullptr; // this connection's, once connect returned
    bool stopping = false;
    Clock::time_point stoppedAt;
    int threadsEnded = 0;
    bool connected = false;
    Clock::time_point connectedAt;
    const char* current = nullptr; // until the first look
    std::string since;
    std::map<int, const std::string*> inFlight; // message ids' topics
    int sinceAfter = 0;                  // the state whose time is yet to go
    std::set<std::string> refusedTopics; // said, until accepted again
    std::string lossWhy;                 // the broker's word on an end
    std::set<std::string> troubleSaid;   // this spell's, said once each
    bool connectedSaid = false;
    int delay = FIRST_DELAY_S;
    int triedAgainAtOnce = 0; // after TLS ends that did not say why
    TlsWatch tlsWatch;        // this attempt's handshake
    std::string failure;

    std::mutex logLock; // the library logs from any thread
    std::vector<std::string> errors;

    std::atomic<HEV> watched{0};
};

mosquitto* Bridge::newClient()
{
    mosquitto* m = mosquitto_new(opts.clientId.c_str(), true, this);
    if (m == nullptr) {
        fail(std::string("-i ") + opts.clientId + ": " + strerror(errno));
        return nullptr;
    }
    mosquitto_threaded_set(m, true);
    mosquitto_connect_v5_callback_set(m, onConnect);
    mosquitto_disconnect_v5_callback_set(m, onDisconnect);
    mosquitto_publish_v5_callback_set(m, onPublish);
    mosquitto_message_v5_callback_set(m, onMessage);
    mosquitto_log_callback_set(m, onLog);
    int rc = mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, opts.protocol);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_will_set(m, availabilityTopic.c_str(), 7, "offline",
                                opts.qos, true);
    if (rc == MOSQ_ERR_SUCCESS && !opts.user.empty())
        rc = mosquitto_username_pw_set(m, opts.user.c_str(),
                                       opts.hasPassword ? opts.password.c_str()
                                                        : nullptr);
    auto orNull = [](const std::string& s) {
        return s.empty() ? nullptr : s.c_str();
    };
    if (rc == MOSQ_ERR_SUCCESS && opts.osCerts)
        rc = mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    if (rc == MOSQ_ERR_SUCCESS &&
        (!opts.cafile.empty() || !opts.capath.empty()))
        rc = mosquitto_tls_set(m, orNull(opts.cafile), orNull(opts.capath),
                               orNull(opts.cert), orNull(opts.key), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(m);
        fail(mosquitto_strerror(rc));
        return nullptr;
    }
    return m;
}

// Its message id, 0 if none; called with the lock held.
int Bridge::publish(const std::string& topic, const std::string& payload)
{
    int mid = 0;
    if (mosquitto_publish(mosq, &mid, topic.c_str(),
                          static_cast<int>(payload.size()), payload.data(),
                          opts.qos, true) != MOSQ_ERR_SUCCESS)
        return 0;
    inFlight[mid] = &topic;
    return mid;
}

// Everything retained, at each connection; the lock held.
void Bridge::announce()
{
    publish(availabilityTopic, "online");
    if (current != nullptr) {
        publish(stateTopic, current);
        publish(sinceTopic, since);
    }
    if (!configTopic.empty()) {
        publish(configTopic, config);
        (void)mosquitto_subscribe(mosq, nullptr, statusTopic.c_str(), 1);
    }
}

// Sent now when connected, else with the next connection; a state the
// same as the last is no news.
void Bridge::report(const char* state)
{
    std::lock_guard<std::mutex> guard(lock);
    if (stopping || (current != nullptr && strcmp(current, state) == 0))
        return; // the stop's close of the semaphore is no news either
    current = state;
    since = rfc3339Now();
    // Its time follows once the state is out: nothing delays the state.
    if (connected)
        sinceAfter = publish(stateTopic, state);
}

// Once a spell for each cause, with the lock held.
void Bridge::say(const std::string& why, const std::string& cause)
{
    if (!troubleSaid.insert(cause).second)
        return;
    fprintf(stderr, "evsem-mqtt: %s: %s; trying again with a back-off\n",
            where().c_str(), why.c_str());
    connectedSaid = false;
}

void Bridge::onConnect(mosquitto* m, void* self, int rc, int,
                       const mosquitto_property*)
{
    auto* b = static_cast<Bridge*>(self);
    std::lock_guard<std::mutex> guard(b->lock);
    if (rc == 0) {
        b->connected = true;
        b->connectedAt = Clock::now();
        if (!b->connectedSaid)
            fprintf(stderr, "evsem-mqtt: connected to %s as %s\n",
                    b->where().c_str(), b->opts.clientId.c_str());
        b->connectedSaid = true;
        b->announce();
        return;
    }
    Verdict v = refusal(rc, b->opts);
    if (v.final) {
        b->failure = b->where() + ": " + v.why;
        b->stopping = true;
        b->wake.notify_all();
    } else {
        b->lossWhy = v.why;
    }
    (void)mosquitto_disconnect(m);
}

// rc is the broker's reason code under MQTT v5 (0x80 and up) when it
// said why.
void Bridge::onDisconnect(mosquitto*, void* self, int rc,
                          const mosquitto_property*)
{
    auto* b = static_cast<Bridge*>(self);
    std::lock_guard<std::mutex> guard(b->lock);
    b->connected = false;
    if (rc == MQTT_RC_SESSION_TAKEN_OVER)
        b->lossWhy = TAKEN_OVER + b->opts.clientId;
    else if (rc >= 128)
        b->lossWhy = std::string("disconnected by the broker: ") +
                     mosquitto_reason_string(rc);
}

// An acknowledgement; under MQTT v5 it may say the broker dropped the
// message.
void Bridge::onPublish(mosquitto*, void* self, int mid, int reason,
                       const mosquitto_property*)
{
    auto* b = static_cast<Bridge*>(self);
    std::lock_guard<std::mutex> guard(b->lock);
    auto it = b->inFlight.find(mid);
    if (it == b->inFlight.end())
        return;
    const std::string& topic = *it->second;
    b->inFlight.erase(it);
    if (reason < 128) {
        b->refusedTopics.erase(topic);
    } else if (b->refusedTopics.insert(topic).second) {
        fprintf(stderr, "evsem-mqtt: %s: the broker refused %s: %s\n",
                b->where().c_str(), topic.c_str(),
                mosquitto_reason_string(reason));
    }
    if (mid == b->sinceAfter) {
        b->sinceAfter = 0;
        if (b->connected)
            b->publish(b->sinceTopic, b->since);
    }
}

// Home Assistant's birth: it wants the config again.  A retained one
// came with the subscription, just after the config went out.
void Bridge::onMessage(mosquitto*, void* self, const mosquitto_message* msg,
                       const mosquitto_property*)
{
    auto* b = static_cast<Bridge*>(self);
    std::string payload(static_cast<const char*>(msg->payload),
                        static_cast<size_t>(msg->payloadlen));
    std::lock_guard<std::mutex> guard(b->lock);
    if (!msg->retain && payload == "online" && b->statusTopic == msg->topic &&
        b->connected)
        b->publish(b->configTopic, b->config);
}

void Bridge::onLog(mosquitto*, void* self, int level, const char* text)
{
    auto* b = static_cast<Bridge*>(self);
    if (b->opts.debug)
        fprintf(stderr, "%s\n", text);
    if ((level & MOSQ_LOG_ERR) != 0) {
        std::lock_guard<std::mutex> guard(b->logLock);
        b->errors.push_back(text);
    }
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

// One connection, from the attempt to its end: libmosquitto's last rc.
int Bridge::session(mosquitto* m, bool& wasUp)
{
    int rc;
    {
        ConnectAttempt attempt(opts.host, opts.port);
        rc = mosquitto_connect(m, opts.host.c_str(), opts.port, opts.keepalive);
    }
    tlsWatch.watch(m);
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping)
            return MOSQ_ERR_SUCCESS;
        mosq = m;
        lossWhy.clear();
    }
    // Until the next keepalive, or a packet of the line thread; after a
    // stop, until the disconnection is out or FLUSH has passed (a full
    // send buffer holds it).
    while (rc == MOSQ_ERR_SUCCESS) {
        int wait = opts.keepalive * 1000;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (stopping) {
                // Unconnected, there is nothing to say.
                if (!connected || Clock::now() - stoppedAt >= FLUSH)
                    break;
                wait = 5;
            }
        }
        rc = mosquitto_loop(m, wait, 1);
    }
    int err = errno;
    std::lock_guard<std::mutex> guard(lock);
    wasUp = connectedAt.time_since_epoch().count() != 0;
    connected = false;
    mosq = nullptr;
    inFlight.clear();
    sinceAfter = 0;
    errno = err;
    return rc;
}

// The verdict on a connection's end, and the pause before the next.
void Bridge::afterSession(int rc, int err, bool wasUp)
{
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> guard(logLock);
        lines.swap(errors);
    }
    int seconds;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping)
            return;
        Verdict v = ending(rc, err, lines, opts);
        // A broker that refuses our TLS 1.3 certificate (or the lack of
        // one) alerts after the handshake, and closes; the alert can be
        // lost to the reset its close makes (see tls_watch.h), so that an
        // end only says "protocol error", a reset or a broken pipe
        // (OpenSSL 3.2 and later log these as errors of the system
        // library).  A few more tries at once may learn why; when they do
        // not, a broker that asked for the certificate we do not have
        // wants one.
        if (!v.final && !wasUp && opts.tls() && transportEnd(rc, err, lines)) {
            if (triedAgainAtOnce < TRIES_AT_ONCE) {
                triedAgainAtOnce++;
                return;
            }
            if (opts.cert.empty() && tlsWatch.certificateAsked())
                v = {true, "the broker wants a client certificate (--cert and "
                           "--key): it asked for one, then closed the "
                           "connection"};
        }
        triedAgainAtOnce = 0;
        if (v.final) {
            failure = where() + ": " + v.why;
            stopping = true;
            wake.notify_all();
            return;
        }
        if (wasUp && Clock::now() - connectedAt >= STEADY) {
            delay = FIRST_DELAY_S;
            troubleSaid.clear();
        }
        std::string why = !lossWhy.empty() ? lossWhy : v.why;
        // Brokers that do not say why (mosquitto 2.0, or any under 3.1.1)
        // close a session taken over by another client just so; one that
        // says it may lose the word to its close.  Either way one cause.
        bool takenOver = lossWhy.starts_with(TAKEN_OVER);
        if (wasUp && lossWhy.empty() && closedByBroker(rc, err)) {
            why += " (its restart, or another client with -i " + opts.clientId +
                   ")";
            takenOver = true;
        }
        say(why, takenOver ? std::string(TAKEN_OVER) : why);
        seconds = delay;
        delay = std::min(delay * 2, LAST_DELAY_S);
        connectedAt = {};
    }
    (void)pause(std::chrono::seconds(seconds));
}

void Bridge::runNetwork()
{
    for (;;) {
        mosquitto* m = newClient();
        if (m == nullptr)
            return;
        bool wasUp = false;
        int rc = session(m, wasUp);
        int err = errno;
        mosquitto_destroy(m);
        afterSession(rc, err, wasUp);
        std::lock_guard<std::mutex> guard(lock);
        if (stopping)
            return;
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
    stoppedAt = Clock::now();
    wake.notify_all();
    stopConnecting();
    HEV hev = watched.exchange(0);
    if (hev != 0)
        DosCloseEventSem(hev); // ends the line thread's wait
    if (mosq == nullptr)
        return;
    if (connected)
        publish(availabilityTopic, "offline");
    (void)mosquitto_disconnect(mosq);
}

void Bridge::threadEnded()
{
    std::lock_guard<std::mutex> guard(lock);
    threadsEnded++;
    wake.notify_all();
}

bool Bridge::ended(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> guard(lock);
    return wake.wait_for(guard, limit, [this] { return threadsEnded == 2; });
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
    int status;
    {
        Bridge bridge(opts);
        pthread_t self = pthread_self();
        std::thread network([&] {
            bridge.runNetwork();
            bridge.threadEnded();
            pthread_kill(self, SIGUSR1);
        });
        std::thread line([&] {
            bridge.runLine();
            bridge.threadEnded();
        });
        int sig = 0;
        sigwait(&stops, &sig);
        bridge.stop();
        bool ended = !inNameLookup() && bridge.ended(STOP_LIMIT);
        status = bridge.fatal().empty() ? 0 : EXIT_FAILED;
        if (status != 0)
            fprintf(stderr, "evsem-mqtt: %s\n", bridge.fatal().c_str());
        // A name lookup cannot be ended: nothing is lost with it, nor with
        // a thread held past STOP_LIMIT.
        if (!ended) {
            network.detach();
            line.detach();
            _exit(status);
        }
        network.join();
        line.join();
    }
    mosquitto_lib_cleanup();
    return status;
}
