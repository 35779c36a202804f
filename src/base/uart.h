#pragma once
// Serial devices in raw mode.

struct uartopt {
    int bps;    // 115200 and 4000000 are taken, anything else is 9600
    int nbits;  // not used: always 8 data bits
    int nstop;  // 2: two stop bits, else one
    char even;  // 'E' even parity, 'O' odd, anything else none
};

// Opens the device read-write, close-on-exec and never as the controlling
// terminal. With opt it is set to raw mode (pending input discarded); with
// null opt its settings are left as they are. The descriptor, or -1.
int uart_open(const char *path, const uartopt *opt);
