// tls_watch.cpp - the broker's CertificateRequest, seen in the handshake.

#include "tls_watch.h"

#include <mosquitto.h>
#include <openssl/ssl.h>

// OpenSSL calls this for messages in both directions; writeP is 0 for received ones. A handshake
// message starts with its type byte, so len is tested before msg[0] is read.
void TlsWatch::onMessage(int writeP, int, int contentType, const void* buf,
                         size_t len, void*, void* arg)
{
    const auto* msg = static_cast<const unsigned char*>(buf);
    if (writeP == 0 && contentType == SSL3_RT_HANDSHAKE && len > 0 &&
        msg[0] == SSL3_MT_CERTIFICATE_REQUEST)
        static_cast<TlsWatch*>(arg)->asked_ = true;
}

void TlsWatch::watch(mosquitto* m)
{
    // Cleared before the null test, so a connection without TLS does not keep an earlier answer.
    asked_ = false;
    auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(m));
    if (ssl == nullptr)
        return;
    SSL_set_msg_callback(ssl, [](int writeP, int version, int contentType,
                                 const void* buf, size_t len, SSL* s,
                                 void* arg) {
        onMessage(writeP, version, contentType, buf, len, s, arg);
    });
    // OpenSSL keeps this bare pointer, so the TlsWatch must outlive the callbacks.
    SSL_set_msg_callback_arg(ssl, this);
}
