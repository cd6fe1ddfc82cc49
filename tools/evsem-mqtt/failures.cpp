// failures.cpp - the final and the passing failures of a connection.

#include "failures.h"
#include "protocol.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>

namespace {

Verdict final(std::string why)
{
    return {true, std::move(why)};
}

Verdict passing(std::string why)
{
    return {false, std::move(why)};
}

// OpenSSL's reason, the text after the last ':' of
// "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed".
std::string reasonOf(const std::string& line)
{
    if (line.rfind("OpenSSL Error", 0) != 0)
        return "";
    size_t colon = line.rfind(':');
    return colon == std::string::npos ? "" : line.substr(colon + 1);
}

bool has(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

// The broker's answer to our certificate, or to its absence.
bool certificateAlert(const std::string& reason)
{
    static const char* const ALERTS[] = {
        "certificate required",    "bad certificate",     "unknown ca",
        "certificate unknown",     "certificate revoked", "certificate expired",
        "unsupported certificate", "access denied",       "handshake failure",
    };
    if (!has(reason, "alert"))
        return false;
    for (const char* a : ALERTS)
        if (has(reason, a))
            return true;
    return false;
}

// What no retry mends in the TLS layer: the certificates and keys.
bool tlsFinal(const std::vector<std::string>& errors, const Options& opts,
              Verdict& v)
{
    for (const std::string& line : errors) {
        std::string reason = reasonOf(line);
        if (has(reason, "certificate verify failed") ||
            has(line, "host name verification failed")) {
            v = final("the broker's certificate does not verify against " +
                      opts.trustOption() + " (" +
                      (reason.empty() ? line : reason) + ")");
            return true;
        }
        if (certificateAlert(reason)) {
            v = final(opts.cert.empty()
                          ? "the broker wants a client certificate (--cert "
                            "and --key): " +
                                reason
                          : "the broker refused --cert " + opts.cert + ": " +
                                reason);
            return true;
        }
        if (has(reason, "key values mismatch") ||
            has(line, "certificate/key are inconsistent")) {
            v = final("--key " + opts.key + " does not match --cert " +
                      opts.cert);
            return true;
        }
        if (has(line, "Unable to load client")) {
            v = final("--cert " + opts.cert + " or --key " + opts.key +
                      ": not a certificate and its key");
            return true;
        }
        if (has(line, "Unable to load CA certificates")) {
            v = final(opts.trustOption() + ": no certificates");
            return true;
        }
    }
    return false;
}

// The last error line the library logged, else its rc in words.
std::string said(int rc, int err, const std::vector<std::string>& errors)
{
    for (auto it = errors.rbegin(); it != errors.rend(); ++it) {
        std::string reason = reasonOf(*it);
        if (!reason.empty())
            return reason;
    }
    if (rc == MOSQ_ERR_ERRNO)
        return strerror(err);
    return mosquitto_strerror(rc);
}

} // namespace

Verdict refusal(int reason, const Options& opts)
{
    const std::string id = "-i " + opts.clientId;
    switch (reason) {
    case CONNACK_REFUSED_PROTOCOL_VERSION:
    case MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION:
        return final("-V: the broker does not speak this MQTT version");
    case CONNACK_REFUSED_IDENTIFIER_REJECTED:
    case MQTT_RC_CLIENTID_NOT_VALID:
        return final(id + ": client id refused");
    case CONNACK_REFUSED_BAD_USERNAME_PASSWORD:
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD:
        return final("-u " + opts.user + ": user name or password refused");
    case CONNACK_REFUSED_NOT_AUTHORIZED:
    case MQTT_RC_NOT_AUTHORIZED:
    case MQTT_RC_BANNED:
    case MQTT_RC_BAD_AUTHENTICATION_METHOD:
        return final(
            (opts.user.empty() ? std::string("no -u") : "-u " + opts.user) +
            ": not authorised (" +
            (reason < 128 ? mosquitto_connack_string(reason)
                          : mosquitto_reason_string(reason)) +
            ")");
    case MQTT_RC_MALFORMED_PACKET:
    case MQTT_RC_PROTOCOL_ERROR:
    case MQTT_RC_TOPIC_NAME_INVALID:
    case MQTT_RC_PACKET_TOO_LARGE:
    case MQTT_RC_RETAIN_NOT_SUPPORTED:
    case MQTT_RC_QOS_NOT_SUPPORTED:
    case MQTT_RC_PAYLOAD_FORMAT_INVALID:
        return final(std::string("-t or -q: ") +
                     mosquitto_reason_string(reason));
    }
    return passing(reason < 128 ? mosquitto_connack_string(reason)
                                : mosquitto_reason_string(reason));
}

bool closedByBroker(int rc, int err)
{
    return rc == MOSQ_ERR_CONN_LOST ||
           (rc == MOSQ_ERR_ERRNO && (err == EPIPE || err == ECONNRESET));
}

bool transportEnd(int rc, int err, const std::vector<std::string>& errors)
{
    // MOSQ_ERR_TLS: the handshake's end.
    bool ended = rc == MOSQ_ERR_PROTOCOL || rc == MOSQ_ERR_CONN_LOST ||
                 rc == MOSQ_ERR_TLS ||
                 (rc == MOSQ_ERR_ERRNO &&
                  (err == EPROTO || err == ECONNRESET || err == EPIPE));
    if (!ended)
        return false;
    // "error:80000068:system library::Connection reset by peer"
    for (const std::string& line : errors)
        if (!has(line, ":system library:") &&
            !has(line, "unexpected eof while reading"))
            return false;
    return true;
}

Verdict ending(int rc, int err, const std::vector<std::string>& errors,
               const Options& opts)
{
    Verdict v;
    if (opts.tls() && tlsFinal(errors, opts, v))
        return v;
    switch (rc) {
    case MOSQ_ERR_INVAL:
    case MOSQ_ERR_NOMEM:
    case MOSQ_ERR_NOT_SUPPORTED:
    case MOSQ_ERR_AUTH:
        return final(said(rc, err, errors));
    case MOSQ_ERR_KEEPALIVE:
        return passing("no answer within the keepalive (-k " +
                       std::to_string(opts.keepalive) + ")");
    }
    if (closedByBroker(rc, err))
        return passing("connection closed by the broker");
    return passing(said(rc, err, errors));
}
