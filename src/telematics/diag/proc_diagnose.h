#pragma once
// The diagnosis service's own side: the proc type "proc-diagnose" behind the
// doctor interface (doctor.h). One proc in loop "can", made by the first
// doctor_create: it keeps the channels that are up and the power mode, opens
// the ISO-TP sockets of a request, collects the responses and reports.
//
// Everything here runs on loop "can", except the doctor's time-out timer,
// which is the client's: its expiry only hands the doctor to loop "can",
// where the request is reported (once: whichever of the time-out, the last
// response or an error comes first).
#include <cstdint>
#include <sys/time.h>

#include "runtime/rtu.h"
#include "telematics/diag/doctor.h"

struct hashlist;
struct lock;
struct octstr;

namespace doctor_svc {

// A channel that is up: its interface index, from EVENT_APP_CAN_STATUS.
struct can_channel {
    int channel;
    int ifindex;
};

}  // namespace doctor_svc

struct proc_diagnose : proc {
    octstr *funcid;
    hashlist *channel_list;  // channel -> doctor_svc::can_channel
    hashlist *sock_list;     // socket -> doctor
    int on;                  // power mode
};

// The sockets the service uses, a table so that tests can put socket pairs
// in their place (this host has no SocketCAN).
struct diagnose_io {
    int (*raw_open)(int ifindex);
    int (*raw_send)(int sock, const struct can_frame *frame);
    int (*isotp_open)(int ifindex, uint32_t rx_id, uint32_t tx_id);
    int (*tp_send)(int sock, const void *data, int len);
    // One message with its receive time into *tv; null on failure.
    octstr *(*tp_recv)(int sock, struct timeval *tv);
    void (*close)(int sock);
};

// The waits of the service, ms.
constexpr int DIAGNOSE_PENDING_WAIT_MS = 5000;   // after each "response pending"
constexpr int DIAGNOSE_MCU2_CHANNEL = 2;         // MCU2's private channel

void proc_module_diagnose_register();
proc *proc_diagnose_create();
int proc_diagnose_prepare(proc *p);
// Runs a doctor handed over by doctor_do_diagnose, or the expiry of its
// time-out, on loop "can".
void proc_diagnostic_callback(proc *p, void *data);

// Finishes the doctor's request, once: stops its timer, unwatches and closes
// its sockets, frees the request copy, calls the client's callback, sets the
// doctor idle and frees the responses. On loop "can".
void doctor_send_report(doctor *doc);

// 1 when a message is the negative response "response pending" (7F, the
// service, 78 and nothing else): the request is still being worked on.
int diagnose_resp_is_pending(const uint8_t *data, int len);

// The service proc, or none before the first doctor_create made it.
proc_diagnose *proc_diagnose_service();
// The service lock (made before any client can ask for it).
lock *doctor_service_lock();
// Replaces the socket table (none: the CAN socket layer's); for tests.
void diagnose_set_io(const diagnose_io *io);
