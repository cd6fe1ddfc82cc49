// discovery.cpp - Home Assistant's MQTT discovery config of the line.

#include "discovery.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace {

// A JSON string: the text is valid UTF-8 already (options checks it).
std::string quoted(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Home Assistant's ids are [a-zA-Z0-9_-].
std::string idOf(const std::string& s)
{
    std::string out;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (c >= '0' && c <= '9') || c == '_' || c == '-';
        out += ok ? c : '_';
    }
    return out;
}

// The machine's, never its host name, which a rename changes: the
// entity stays the same through a rename and a new -t.
std::string deviceId(const Options& opts)
{
    return "evsem-mqtt_" + opts.machineId;
}

// The line of the machine, by its semaphore's name, which is not case
// sensitive: \sem32\dcd_tracker is MACHINEID_dcd_tracker.
std::string uniqueId(const Options& opts)
{
    std::string line = opts.name.substr(7); // after \sem32\ .
    for (char& c : line)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return opts.machineId + "_" + idOf(line);
}

std::string entityName(const Options& opts)
{
    std::string line = opts.name.substr(7); // after \sem32\ .
    return line == "dcd_tracker" ? "Line" : "Line " + line;
}

std::string field(const char* key, const std::string& value)
{
    return quoted(key) + ":" + quoted(value);
}

} // namespace

std::string discoveryTopic(const Options& opts)
{
    return opts.homeassistant + "/binary_sensor/" + uniqueId(opts) + "/config";
}

std::string discoveryConfig(const Options& opts)
{
    const std::string& p = opts.prefix;
    return "{" + field("name", entityName(opts)) + "," +
           field("unique_id", uniqueId(opts)) + "," +
           field("state_topic", p + "/state") + "," +
           field("payload_on", "occupied") + "," +
           field("payload_off", "free") + "," +
           // "On means occupied, Off means not occupied".
           field("device_class", "occupancy") + "," +
           // Anything else, "unknown", is Home Assistant's None.
           field("value_template",
                 "{{ value if value in ('free', 'occupied') else 'None' }}") +
           "," + field("availability_topic", p + "/availability") + "," +
           field("payload_available", "online") + "," +
           field("payload_not_available", "offline") + "," +
           "\"qos\":" + std::to_string(opts.qos) + "," +
           "\"device\":{\"identifiers\":[" + quoted(deviceId(opts)) + "]," +
           field("name", opts.hostName) + "}," + "\"origin\":{" +
           field("name", "evsem-mqtt") + "," +
           field("sw_version", EVSEM_VERSION) + "}}";
}

std::string rfc3339Now()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm local;
    localtime_r(&now.tv_sec, &local);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    long off = local.tm_gmtoff / 60;
    long mag = off < 0 ? -off : off;
    snprintf(buf + n, sizeof buf - n, ".%03ld%c%02ld:%02ld",
             now.tv_nsec / 1000000, off < 0 ? '-' : '+', mag / 60, mag % 60);
    return buf;
}
