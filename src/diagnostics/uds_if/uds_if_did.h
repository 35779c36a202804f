#pragma once
// The DIDs of the box's UDS server: one record per DID, its operations and
// the write data handed to them.
#include <cstdint>

#include "diagnostics/uds_if/uds_if.h"

// A write's data bytes (never read past len).
struct did_data {
    const uint8_t *data;
    int len;
};

// An operation of a DID: the hook gets its time value (a time_t *) or none,
// a write its did_data, a read nothing. Reads and writes send their own
// answers; hooks send nothing.
typedef void (*did_func)(_did_info *d, proc_uds_if *u, void *arg);

struct _did_info {
    const char *type;  // the DID's name: its array in the file, often a key
    octstr *val;       // cached value, for the DIDs that keep one
    uint16_t code;
    uint16_t datalen;
    did_func pro_func;
    did_func rd_func;
    did_func wr_func;
};
