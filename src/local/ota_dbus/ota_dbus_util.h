#pragma once
// The OTA D-Bus server's pure pieces, apart from the bus: texts made safe
// for libdbus, the bus-monitor record, the supply-voltage judgement and the
// display report count.
#include <cstddef>
#include <cstdint>
#include <string>

struct can_data;

// The longest text the server sends (bytes).
constexpr size_t DBUS_TEXT_MAX = 128;
// The longest text, path or byte array the server takes from the client.
constexpr int DBUS_ARG_MAX = 4095;

// True when [s, s + n) is well-formed UTF-8 without NUL (libdbus aborts
// the process on anything else).
bool dbus_text_valid(const char *s, size_t n);
// The text cut to at most DBUS_TEXT_MAX bytes at a character boundary;
// false (out untouched) when it is not valid UTF-8.
bool dbus_text_prepare(const char *s, size_t n, std::string *out);

// The 21-byte record of one CAN frame for a bus-monitor FIFO: channel,
// identifier, 8 data bytes (zero-filled), seconds, microseconds, least
// significant byte first.
constexpr size_t BUS_MONITOR_FRAME_SIZE = 21;
void bus_monitor_frame(const can_data *cd, uint8_t out[BUS_MONITOR_FRAME_SIZE]);

// BATTERY_SAFE_FOR_FLASH: the state follows the supply only after six
// readings in a row that disagree with it. Returns true when *state changed.
bool battery_safe_step(int *state, uint8_t *cnt, double voltage);

// Display reports: index 19 keeps the number of the text; 14, 15, 16 give
// the report status 2, 1, 0 with the kept number and clear it. Returns the
// status to report, or -1 for none (then *num is untouched).
int display_report_step(int *update_num, unsigned index, const char *text, int *num);
