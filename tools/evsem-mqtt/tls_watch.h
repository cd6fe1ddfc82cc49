// tls_watch.h - what the broker asked of us in a TLS handshake.
//
// A broker that wants a client certificate and gets none (or refuses the
// one it gets) sends an alert after the TLS 1.3 handshake and closes; when
// it closes with our last flight unread, its kernel sends a reset that can
// take the alert's place, and the end says nothing of TLS.  That the
// broker asked for a certificate is known all the same: its
// CertificateRequest came before, in the clear for OpenSSL's message
// callback, which this watches on the connection's SSL object.
#ifndef EVSEM_MQTT_TLS_WATCH_H
#define EVSEM_MQTT_TLS_WATCH_H

#include <cstddef>

struct mosquitto;

class TlsWatch {
public:
    // Watches the handshake of m from now on; nothing without TLS.
    void watch(mosquitto* m);
    // The broker sent a CertificateRequest in the last handshake watched.
    bool certificateAsked() const { return asked_; }

private:
    static void onMessage(int writeP, int version, int contentType,
                          const void* buf, std::size_t len, void* ssl,
                          void* arg);
    bool asked_ = false;
};

#endif
