#pragma once
// The platform frame: big-endian header, body, XOR check code, escaping, and
// a 0x7E flag at each end.
#include <cstdint>

#include "base/jt808_escape.h"

struct octstr;

// Platform message identifiers (U box to platform, D platform to box).
enum msg_id : uint16_t {
    MSG_ID_RESP = 0x0001,                      // U terminal general response
    MSG_ID_KEEP = 0x0002,                      // U heartbeat
    MSG_ID_LOGOUT = 0x0003,                    // U log-out
    MSG_ID_REG = 0x0100,                       // U registration
    MSG_ID_AUTH = 0x0102,                      // U authentication
    MSG_ID_GET_SET_RESP = 0x0104,              // U parameter reply
    MSG_ID_GET_ATTRIBUATES_RESP = 0x0107,      // U terminal attribute reply
    MSG_ID_UP_RET = 0x0108,                    // U update result
    MSG_ID_UP_RET_RESP = 0x0108,
    MSG_ID_GPS_UPLOAD = 0x0200,                // U location report
    MSG_ID_DRIVE_RD_UPLOAD = 0x0700,           // U driving-record upload
    MSG_ID_UP_DRIVE_RECORD = 0x0700,
    MSG_ID_REMOTE_AUTH_UPLINK = 0x0FB0,        // U key exchange, box side
    MSG_ID_REMOTE_SPEC_EVENT_UP = 0x0FB1,      // U driving event
    MSG_ID_REMOTE_SPEC_STATISTICS_UP = 0x0FB2, // U period statistics
    MSG_ID_REMOTE_SPEC_TIMING_UP = 0x0FB3,
    MSG_ID_REMOTE_DIAGNOSE_RESP = 0x0FB5,      // U diagnosis result transfer
    MSG_ID_REMOTE_USUAL_RESP = 0x8001,         // D platform general response
    MSG_ID_REMOTE_CACHE_UP = 0x8003,           // D re-send sub-packets
    MSG_ID_REG_RESP = 0x8100,                  // D registration response
    MSG_ID_REMOTE_SETTINGS = 0x8103,           // D set parameters
    MSG_ID_REMOTE_GET_SETTINGS = 0x8104,       // D query all parameters
    MSG_ID_REMOTE_CTRL = 0x8105,               // D terminal control
    MSG_ID_REMOTE_GET_SPEC_SETTINGS = 0x8106,  // D query listed parameters
    MSG_ID_REMOTE_GET_ATTRIBUATES = 0x8107,    // D query terminal attributes
    MSG_ID_REMOTE_UP = 0x8108,                 // D update command
    MSG_ID_REMOTE_DRIVE_RD_REQ = 0x8700,       // D driving-record query
    MSG_ID_REMOTE_SET_TRIVE_SETTINGS = 0x8701, // D driving-record parameters
    MSG_ID_REMOTE_AUTH_DOWNLINK = 0x8FB0,      // D key exchange, platform side
    MSG_ID_REMOTE_SET_SPEC_SETTINGS = 0x8FB3,  // D special settings
    MSG_ID_REMOTE_CAR_CTRL = 0x8FB4,           // D vehicle control
    MSG_ID_REMOTE_DIAGNOSE_REQ = 0x8FB5,       // D diagnosis script transfer
};

// Cipher kinds of the `enc` bits.
#define JT808_ENC_NONE 0
#define JT808_ENC_AES128_CBC 2

#define JT808_HEADER_LEN 12
#define JT808_MULTI_HEADER_LEN 16
#define JT808_BODY_MAX 1023
// Largest escaped frame: every byte of the longest header, body and check
// code escaped, plus the two flags.
#define JT808_FRAME_MAX (2 * (JT808_MULTI_HEADER_LEN + JT808_BODY_MAX + 1) + 2)

// Message properties; on the wire one big-endian uint16: bits 0-9 `len`,
// 10-12 `enc`, 13 `multi`, 14 `resend`, 15 `reserved`.
struct jt808_prop {
    uint16_t len : 10;
    uint16_t enc : 3;
    uint16_t multi : 1;
    uint16_t resend : 1;
    uint16_t reserved : 1;
};

uint16_t jt808_prop_to_u16(jt808_prop prop);
jt808_prop jt808_prop_from_u16(uint16_t v);

struct jt808_multi_package {
    uint16_t total; // number of sub-packets
    uint16_t num;   // this sub-packet, from 1
};

// In host order; big-endian on the wire.
struct jt808_header {
    uint16_t id;
    jt808_prop prop;
    uint8_t number[6]; // terminal number, packed BCD
    uint16_t seq;
    jt808_multi_package mp; // on the wire only when prop.multi
};

struct jt808_msg {
    jt808_header header;
    octstr *body; // null for none
};

// A zeroed message record from the pool; null when the pool has none.
jt808_msg *jt808_msg_create();
// Destroys the body and returns the record; nothing for null.
void jt808_msg_destroy(jt808_msg *msg);

// XOR of the first n bytes; the first byte when n is below 2 (0 for an
// empty or null string). n is clamped to the length.
uint8_t jt808_prot_cksum_calc(const octstr *os, int n);

// Takes the next frame out of the receive buffer `buf` and returns its
// message (the caller owns it), or null when no complete good frame is
// there. Bytes in front of a frame, and frames that are malformed, fail the
// check code or do not decrypt, are removed from the buffer; an unfinished
// frame stays at its head unless it is longer than any frame can be. Bytes
// after a good frame's closing flag are junk up to the next flag.
jt808_msg *jt808_prot_process(octstr *buf);

// Builds the complete frame of `msg` (new string), or null. Increments
// `seq` (also when it fails) and rewrites `len` and `enc`.
octstr *jt808_msg_pack(jt808_msg *msg);
