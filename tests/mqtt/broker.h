// broker.h - Debian's mosquitto on 127.0.0.1, on a port of its own, with
// its configuration, password file and certificates in a temporary
// directory; killed with SIGKILL and started again on the same port.
#ifndef MQTT_BROKER_H
#define MQTT_BROKER_H

#include "support/process.h"

#include <memory>
#include <string>
#include <vector>

namespace mqtt {

inline constexpr const char* MOSQUITTO = "/usr/sbin/mosquitto";
inline constexpr const char* MOSQUITTO_PASSWD = "/usr/bin/mosquitto_passwd";
inline constexpr const char* OPENSSL = "/usr/bin/openssl";

struct Login {
    std::string user;
    std::string password;
};

struct BrokerConfig {
    // None: anonymous clients are let in; else only these.
    std::vector<Login> logins;
    // A TLS listener with a server certificate of a throw-away CA.
    bool tls = false;
    // With tls: clients must show a certificate of that CA.
    bool requireCertificate = false;
    // An ACL file's text; none: every topic is everyone's.
    std::string acl;
    // The address it listens on, of the loopback's 127.0.0.0/8.
    std::string address = "127.0.0.1";
};

// A directory of its own, removed with all it holds.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // Writes text to NAME in the directory; its path.
    std::string write(const std::string& name, const std::string& text) const;

private:
    std::string path_;
};

// Throws std::runtime_error when a step of the preparation fails.
class Broker {
public:
    // Prepares everything, on a free port; start() starts it.
    explicit Broker(const BrokerConfig& config = {});
    // Kills a broker still running.
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Starts it and waits until it accepts connections: false when it
    // ends or does not listen within 5 s (see log()).
    bool start();
    // SIGKILL, reaped: its clients lose their connections at once.
    void kill();
    // SIGSTOP: hung, its connections open and silent; kill() ends it.
    void hang();

    int port() const { return port_; }
    const std::string& address() const { return address_; }
    std::string portText() const { return std::to_string(port_); }
    const TempDir& dir() const { return dir_; }
    // With tls: the CA that signed the server's certificate, the same in
    // a directory for --capath, and a CA that signed nothing here.
    std::string caFile() const { return dir_.path() + "/ca.crt"; }
    std::string caPath() const { return dir_.path() + "/capath"; }
    std::string otherCaFile() const { return dir_.path() + "/other-ca.crt"; }
    // A client certificate of the CA, its key, and a key of nothing.
    std::string clientCert() const { return dir_.path() + "/client.crt"; }
    std::string clientKey() const { return dir_.path() + "/client.key"; }
    std::string otherKey() const { return dir_.path() + "/other-ca.key"; }
    // Everything every start of it wrote.
    std::string log() const;

private:
    void makeCertificates();

    TempDir dir_;
    std::string address_;
    int port_;
    std::string conf_;
    std::unique_ptr<support::Process> process_;
};

} // namespace mqtt

#endif
