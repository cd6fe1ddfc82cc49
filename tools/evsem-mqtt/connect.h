// connect.h - a limit on each address of libmosquitto's connection, and
// an end to it on a stop.
//
// libmosquitto resolves the broker's name and tries its addresses in
// turn with a blocking connect(2), taking the next when one fails.  A
// black-holed address would hold it for the kernel's timeout (about two
// minutes), and nothing could end the wait.  So this program defines
// connect() itself, and libmosquitto's calls land here: within a
// ConnectAttempt of the calling thread it connects without blocking and
// waits for the socket, for stopConnecting(), or, for every address but
// the name's last, for CONNECT_LIMIT, then fails with ETIMEDOUT (EINTR
// after a stop) as a blocking connect would; libmosquitto then takes the
// next address, or gives up.  Elsewhere it is the C library's connect.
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
    // Counts host's addresses as libmosquitto will find them; without an
    // answer, each address is taken for the last.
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
