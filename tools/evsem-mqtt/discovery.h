// discovery.h - what evsem-mqtt tells Home Assistant of the line, and
// the time of a change as it publishes it.
#ifndef EVSEM_MQTT_DISCOVERY_H
#define EVSEM_MQTT_DISCOVERY_H

#include "options.h"

#include <string>

// HOMEASSISTANT/binary_sensor/ID/config, ID being the entity's unique_id.
std::string discoveryTopic(const Options& opts);

// The retained config of a binary_sensor: on while occupied, unavailable
// while the bridge is offline, unknown while the line is.
std::string discoveryConfig(const Options& opts);

// Now in RFC 3339, local time, with milliseconds:
// 2026-12-23T23:10:00.123+00:00.
std::string rfc3339Now();

#endif
