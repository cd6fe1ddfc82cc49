// connect.h - a limit on each address of libmosquitto's connection, and
// an end to it on a stop.
//
// libmosquitto resolves the broker's name and tries its addresses in
// turn with a blocking connect(2), taking the next when one fails.  A
// black-holed address would hold it for the kernel's timeout (about two
// minutes), and nothing could end the wait.  So this program defines
// connect() itself, and libmosquitto's calls land here: within a
// ConnectAttempt of the calling thread, a connect to one of the name's
// addresses (as the attempt looked them up) goes without blocking and
// waits for the socket, for stopConnecting(), or, for every address but
// the last, for CONNECT_LIMIT, then fails with ETIMEDOUT (EINTR after a
// stop) as a blocking connect would; libmosquitto then takes the next
// address, or gives up.  Any other is the C library's connect.
#ifndef EVSEM_MQTT_CONNECT_H
#define EVSEM_MQTT_CONNECT_H

#include <chrono>
#include <string>

// Enough for a SYN lost twice on the way (the kernel sends them at 0, 1
// and 3 s), short next to the back-off.
inline constexpr std::chrono::milliseconds CONNECT_LIMIT{4000};

// The calling thread's connection to host, from libmosquitto's lookup to
// its last connect().
class ConnectAttempt {
public:
    // Looks host's addresses up as libmosquitto will; without an answer,
    // its connects are the C library's, which a stop cannot end (the
    // process then exits without them).
    ConnectAttempt(const std::string& host, int port);
    ~ConnectAttempt();
    ConnectAttempt(const ConnectAttempt&) = delete;
    ConnectAttempt& operator=(const ConnectAttempt&) = delete;
};

// Ends the connect() in progress and every later one, from any thread.
void stopConnecting();

// True while an attempt looks the name up, which nothing can end.
bool inNameLookup();

#endif
