// failures.h - which ends of a connection a retry cannot mend, and how
// to say them, naming the option they are about.
#ifndef EVSEM_MQTT_FAILURES_H
#define EVSEM_MQTT_FAILURES_H

#include "options.h"

#include <string>
#include <vector>

struct Verdict {
    bool final = false; // exit 2: wrong options or credentials
    std::string why;    // one line's worth, without the broker's address
};

// The broker's refusal in its CONNACK: a 3.1.1 return code (1 to 5) or
// an MQTT v5 reason code (0x80 and up).
Verdict refusal(int reason, const Options& opts);

// The broker closed the connection: seen as a lost connection, or as a
// write that found it closed or reset.
bool closedByBroker(int rc, int err);

// An end of the connection below TLS that gives no reason of TLS's own:
// a reset, a broken pipe, a close without TLS's, "protocol error".
bool transportEnd(int rc, int err, const std::vector<std::string>& errors);

// The end of an attempt or a connection: libmosquitto's rc, errno after
// it, and the error lines it logged meanwhile (the TLS layer's reasons
// among them).
Verdict ending(int rc, int err, const std::vector<std::string>& errors,
               const Options& opts);

#endif
