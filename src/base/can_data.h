#pragma once
// One captured CAN message as handed between CAN components and written by
// the trace formats.
#include <sys/time.h>
#include <cstdint>

struct octstr;

struct can_data {
    int type;           // capture type; no consumer reads it
    uint32_t chan;      // channel number
    uint32_t id;        // identifier with the can_frame flag bits (EFF/RTR/ERR)
    octstr *data;       // payload bytes, owned by the record's holder
    struct timeval tv;  // receive time
};
