// machine_id.h - a stable name of this machine for Home Assistant that
// gives nothing of the machine away: its machine id hashed with a key of
// this program's, as systemd's sd_id128_get_machine_app_specific() does
// (HMAC-SHA256 keyed by the machine id over the application's id, the
// first 16 bytes made a version 4 UUID), so that
// `systemd-id128 -a APP machine-id` prints the same.
#ifndef EVSEM_MQTT_MACHINE_ID_H
#define EVSEM_MQTT_MACHINE_ID_H

#include <optional>
#include <string>

// The application id of evsem-mqtt's discovery, 32 hex digits.
inline constexpr const char* DISCOVERY_APP_ID =
    "ca0075cb0baa4682bbf02000585b591d";

// 32 lower-case hex digits from /etc/machine-id (or D-Bus's copy in
// /var/lib/dbus/machine-id); none when neither holds one.
std::optional<std::string> appSpecificMachineId(const char* appId);

#endif
