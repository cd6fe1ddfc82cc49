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
    std::string cert;
    std::string key;
    std::string clientId;
    int keepalive = 60;
    int qos = 1;
    std::string prefix; // dcd_tracker/HOSTNAME
    std::string name = "\\sem32\\dcd_tracker";

    bool tls() const { return !cafile.empty() || !capath.empty(); }
};

enum class Parsed { RUN, DONE, BAD };

// Fills opts; DONE after --help or --version (printed), BAD after one
// line on standard error.
Parsed parseOptions(int argc, char* argv[], Options& opts);

#endif
