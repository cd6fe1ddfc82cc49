// protocol.h - MQTT's packet and reason codes, from wherever this
// libmosquitto keeps them: 2.1 moved the header and warns at the old
// place.
#ifndef EVSEM_MQTT_PROTOCOL_H
#define EVSEM_MQTT_PROTOCOL_H

#if __has_include(<mosquitto/mqtt_protocol.h>)
#include <mosquitto/mqtt_protocol.h>
#else
#include <mqtt_protocol.h>
#endif

#endif
