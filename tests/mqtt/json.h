// json.h - a small JSON reader for the configs the bridge publishes:
// strict RFC 8259, so that a config it accepts is one any reader takes.
#ifndef MQTT_JSON_H
#define MQTT_JSON_H

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mqtt {

struct Json {
    enum Kind { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } kind = NUL;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> members;

    // The member's, when this is an object that has it.
    const Json* get(const std::string& key) const;
    // The member's text, when it is a string.
    std::optional<std::string> string(const std::string& key) const;
};

// The document, or none when text is not exactly one JSON value (error
// says where).
std::optional<Json> parseJson(const std::string& text, std::string& error);

} // namespace mqtt

#endif
