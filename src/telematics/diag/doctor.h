#pragma once
// The diagnosis service: any proc may be a client. A client makes one
// doctor, hands it one ISO-TP request at a time and gets its report callback
// when the request is finished (answered, timed out or refused). The service
// itself is the proc "proc-diagnose" on loop "can", made by the first
// doctor_create; its socket watchers and the report callback run there.
#include <cstdint>

#include "runtime/event_types.h"

struct proc;
struct octstr;
struct list;
struct rtu_timer;

// Only ISO-TP on CAN is served.
#define DIAGNOSE_PROTOCOL_ISOTP "15765"
// At most this many response identifiers (and sockets) per request.
constexpr int DIAGNOSE_RESP_MAX = 20;
// A 29-bit identifier carries the extended-frame flag.
constexpr uint32_t DIAGNOSE_EFF_FLAG = 0x80000000u;

enum doctor_status { ST_IDLE = 0, ST_REQUESTING = 1 };

struct diagnose_req {
    octstr *protocol;                     // "15765"
    int channel;                          // CAN channel of the request
    uint32_t req_id;                      // with DIAGNOSE_EFF_FLAG for 29 bits
    uint32_t resp_id[DIAGNOSE_RESP_MAX];
    int num_resp;
    octstr *req_data;                     // the request bytes
    int timeout;                          // ms; 0 or less: no time-out
};

// One received response.
struct diagnose_resp {
    int channel;
    uint32_t id;     // the response identifier the socket listens on
    octstr *data;
    double time;     // receive time stamp, seconds (wall clock)
};

// Called on loop "can" with the client proc and its doctor when the request
// is finished; doctor_get_resp_list gives the responses (empty: time-out or
// refusal). The list and its items are freed when the callback returns.
typedef void (*doctor_report_func)(proc *p, doctor *doc);

struct doctor_ctrl {
    unsigned status : 6;  // doctor_status
};

struct doctor {
    proc *p;                     // the client
    doctor_report_func cb;
    doctor_ctrl ctrl;
    diagnose_req *req;           // its copy of the current request
    int sock[DIAGNOSE_RESP_MAX];
    int num_sock;
    int num_resp;                // responses still awaited
    rtu_timer *timer;            // response time-out, a timer of the client proc
    list *resp_list;             // diagnose_resp*
    // The service's bookkeeping, under the service lock.
    unsigned gen;                // requests handed over so far
    int reporting;               // the current request is being reported
    int inflight;                // hand-overs to loop "can" not yet consumed
    int dying;                   // doctor_destroy was called
    int freeing;                 // its release is handed to the client's loop
};

// Creates the service proc on first use (under the service lock, released on
// every path) and a doctor for client p. Null when the service cannot be made.
doctor *doctor_create(proc *p, doctor_report_func cb);
// Released on the client's loop once no request of it is out any more; a
// request still out is finished without its callback.
void doctor_destroy(doctor *doc);

// A request with one response identifier; protocol and data are copied.
diagnose_req *diagnose_req_create(const char *protocol, int channel, uint32_t req_id,
                                  const uint8_t *data, int len, uint32_t resp_id, int timeout);
// 0, or -1 when the request already has DIAGNOSE_RESP_MAX identifiers.
int diagnose_req_add_resp_id(diagnose_req *req, uint32_t id);
void diagnose_req_destroy(diagnose_req *req);

// Hands the request (copied) to the service: proc_send_data's result, or -1
// when the service proc does not exist, the doctor is busy (its report
// callback included) or the request has no data, more than 4095 bytes or no
// response identifier.
int doctor_do_diagnose(doctor *doc, const diagnose_req *req);

// The responses of the finished request (diagnose_resp*), for the callback.
list *doctor_get_resp_list(doctor *doc);
