#pragma once
// Commands for the box's CAN network interfaces, through the shell ("ip").
// Each runs one command with system_call_with_check and returns its raw wait
// status (0 for success), or -1 without a command for a null or unusable
// interface name. They block until the command ends.
#include <cstdint>

int can_dev_set_down(const char *ifname);
int can_dev_set_txqlen(const char *ifname, int len);
int can_dev_set_j1939(const char *ifname, int on);
int can_dev_set_j1939_addr(const char *ifname, uint8_t addr);
// 1 when J1939 is on for the link, else 0.
int can_dev_status_j1939(const char *ifname);
// Down, transmit queue 10000, then up with the bitrate, sample point 0.875
// and listen-only lo. -1 when "down" could not be run; else the status of
// the "up" command.
int can_dev_up(const char *ifname, int bitrate, int lo);
