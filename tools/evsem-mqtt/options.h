// options.h - the command line of evsem-mqtt, as mosquitto_pub has it.
#ifndef EVSEM_MQTT_OPTIONS_H
#define EVSEM_MQTT_OPTIONS_H

#include <string>

struct Options {
    std::string host = "localhost";
    int port = 0; // 1883, or 8883 with TLS
    std::string user;
    std::string password;
    bool hasPassword = false;
    std::string cafile;
    std::string capath;
    bool osCerts = false; // --tls-use-os-certs
    std::string cert;
    std::string key;
    std::string clientId; // from -i, -I or the host and the name
    int keepalive = 60;
    int qos = 1;
    int protocol = 4; // MQTT_PROTOCOL_V311, or 5
    bool debug = false;
    std::string prefix;        // dcd_tracker/HOSTNAME
    std::string homeassistant; // the discovery prefix; empty: none
    std::string name = "\\sem32\\dcd_tracker";
    std::string hostName;  // this machine's
    std::string machineId; // with --homeassistant, hashed for it

    bool tls() const { return !cafile.empty() || !capath.empty() || osCerts; }
    // Where the broker's certificate is checked, for messages.
    std::string trustOption() const;
};

enum class Parsed { RUN, DONE, BAD };

// Fills opts; DONE after --help or --version (printed), BAD after one
// line on standard error naming the option.
Parsed parseOptions(int argc, char* argv[], Options& opts);

#endif
