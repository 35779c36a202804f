// The DM1 proc.
#include "vehicle/dm1/dm1.h"

#include <unistd.h>
#include <cstring>

#include "base/hashlist.h"
#include "base/list.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "runtime/event_catalogue.h"
#include "vehicle/can/can.h"

namespace {

// Broadcasts the unit's own active faults in a periodic DM1 message and follows the DTCs that
// other ECUs send. Status events from GPS, modem, WLAN, power and the neutral alert raise or clear
// the fault records in the proc; send_timer_cb turns those records into a message through
// vyk_dm1_build and writes it through io. A normal CAN status must come first, because it brings
// the interface and source address that the socket needs. Power mode, network and communication
// events share stop_report to pause the sending, and they start or stop the same one-shot timer.
// Received J1939 data takes a separate path through vyk_dm1_dtc_update, which compares it with the
// list kept for its sender.
const int dm1_channel = 2;
const int dm1_interval = 1000;
const int dm1_priority = 6;
const uint8_t dm1_dst = 0xFF;
// Used whole as the message without faults and also in slices: vyk_dm1_build takes the first two
// bytes as the start of every fault message and the two at offset 6 as padding, so the layout must
// stay as it is.
const uint8_t no_faults[8] = {0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF};

int layer_open(int ifindex, int sa)
{
    j1939_hdr src{0, DM1_PGN, static_cast<uint8_t>(sa)};
    j1939_hdr dst{0, 0, dm1_dst};
    int sock = j1939_open(ifindex, &src, &dst, 0);
    if (sock < 0)
        return -1;
    j1939_set_priority(sock, dm1_priority);
    return sock;
}

long layer_send(int sock, const octstr *msg)
{
    return octstr_send(sock, msg);
}

void layer_close(int sock)
{
    close(sock);
}

const vyk_dm1_io layer_io = {layer_open, layer_send, layer_close};
// One pointer for the whole process. Sockets are opened, written and closed through it, so a
// replacement set while a socket is open would get a descriptor it did not open.
const vyk_dm1_io *io = &layer_io;

proc_vyk_dm1 *me(proc *p)
{
    return static_cast<proc_vyk_dm1 *>(p);
}

const char *pname(proc *p)
{
    return octstr_get_cstr(p->name);
}

// The faults in the order they are sent.
void faults(const proc_vyk_dm1 *d, const vyk_can_fm_dm1_sp **out)
{
    // The order here is the order on the wire, since vyk_dm1_build walks the array from the front.
    out[0] = &d->gpsao_sp;
    out[1] = &d->gpsas_sp;
    out[2] = &d->gpsd_sp;
    out[3] = &d->sim_sp;
    out[4] = &d->modem_sp;
    out[5] = &d->power_sp;
    out[6] = &d->wlan_sp;
    out[7] = &d->neualt_sp;
}

// Must match the slots that faults() fills: vyk_dm1_build sizes its array with it and reads every
// element, so a further fault needs both changed.
const int nfaults = 8;

// ------------------------------------------------------------- sending

void close_socket(proc_vyk_dm1 *d)
{
    // Makes a repeated close harmless, for instance when a bus-off status follows a listen-only
    // one.
    if (d->sock < 0)
        return;
    io->close(d->sock);
    d->sock = -1;
}

// 0 with a socket, -1 without.
int open_socket(proc_vyk_dm1 *d)
{
    int sock = io->open(d->ifindex, d->sa);
    if (sock < 0) {
        log_error("proc[%s]: open vyk socket failed!", pname(d));
        // A failed open leaves -1 behind, which is what makes send_timer_cb try again on its next
        // run.
        d->sock = -1;
        return -1;
    }
    d->sock = sock;
    d->count = 0;
    log_info("proc[%s]: open dm1 socket [%d] on ifindex [%d], sa [0x%02x]", pname(d), sock,
             d->ifindex, d->sa);
    return 0;
}

void start_timer(proc_vyk_dm1 *d, int ms)
{
    if (d->timer)
        sys_timer_start(d->timer, ms);
}

void stop_timer(proc_vyk_dm1 *d)
{
    if (d->timer)
        sys_timer_stop(d->timer);
}

void send_timer_cb(void *data)
{
    proc_vyk_dm1 *d = static_cast<proc_vyk_dm1 *>(data);
    // Re-armed first, so that the cadence does not drift by the run's time.
    start_timer(d, d->interval);
    // Opens late when the CAN status handler could not. The timer is already re-armed, so a failed
    // open is retried one interval later, after 1000 ms with the default.
    if (d->sock < 0) {
        if (d->sa < 1) {
            log_error("dm1 sock invelid.");
            return;
        }
        if (open_socket(d) != 0)
            return;
    }
    // Needed although the pausing handlers stop the timer: on_can_status and on_ota_ctl start it
    // without looking at stop_report, and this check then keeps the bus quiet.
    if (d->stop_report) {
        log_error("dm1 sock invelid.");
        return;
    }
    octstr *msg = vyk_dm1_build(d);
    io->send(d->sock, msg);
    octstr_destroy(msg);
}

// -------------------------------------------------------------- faults

void set_fault(vyk_can_fm_dm1_sp *sp, bool active)
{
    // Each event that finds the fault present adds one to its count, even if the fault was active
    // before, so the count follows reports and not transitions. A single event without it resets
    // the count to zero.
    if (active)
        dm1_sp_report(sp);
    else
        dm1_sp_clear(sp);
}

void on_gps_status(event_record_t<EVENT_APP_GPS_STATUS> *e, proc *p)
{
    if (!e)
        return;
    proc_vyk_dm1 *d = me(p);
    set_fault(&d->gpsd_sp, e->status == GPS_STATUS_ERR);
    // The antenna faults follow rf_st independently of the receiver fault above. Open and short
    // are each only raised in their own case; an OK state clears both together.
    switch (e->rf_st) {
    case GPS_RF_OPEN:
        dm1_sp_report(&d->gpsao_sp);
        break;
    case GPS_RF_SHORT:
        dm1_sp_report(&d->gpsas_sp);
        break;
    case GPS_RF_OK:
        dm1_sp_clear(&d->gpsao_sp);
        dm1_sp_clear(&d->gpsas_sp);
        break;
    default:
        log_error("unexpected status %d", static_cast<int>(e->rf_st));
        break;
    }
}

void on_modem_st(event_record_t<EVENT_PROC_MODEM_ST> *e, proc *p)
{
    if (!e)
        return;
    proc_vyk_dm1 *d = me(p);
    set_fault(&d->sim_sp, e->sim_ok == 0);
    set_fault(&d->modem_sp, e->dev_err != 0);
}

void on_wlan_st(event_record_t<EVENT_APP_WLAN_ST> *e, proc *p)
{
    if (e)
        set_fault(&me(p)->wlan_sp, e->dev_err != 0);
}

void on_power_uds(event_record_t<EVENT_APP_POWER_UDS> *e, proc *p)
{
    if (e)
        set_fault(&me(p)->power_sp, e->range == POWER_RANGE_DIAG_LOW);
}

void on_neutral_alert(event_record_t<EVENT_APP_NEUTRAL_ALERT> *e, proc *p)
{
    if (e)
        set_fault(&me(p)->neualt_sp, e->alert != 0);
}

// ------------------------------------------------------------- pauses

void on_can_status(event_record_t<EVENT_APP_CAN_STATUS> *e, proc *p)
{
    if (!e || e->channel != dm1_channel)
        return;
    proc_vyk_dm1 *d = me(p);
    switch (e->status) {
    case CAN_STATUS_NORMAL:
        // Stored before the open below, because open_socket and later retries from the timer read
        // both from the proc.
        d->ifindex = e->ifindex;
        d->sa = e->j1939_sa;
        log_info("proc[%s]: can channel [%d] normal, ifindex [%d] sa [0x%02x]", pname(p),
                 e->channel, e->ifindex, e->j1939_sa);
        if (d->sock < 0 && d->sa >= 1)
            open_socket(d);
        // A timer that already runs is left alone, so repeated normal statuses neither disturb the
        // cadence nor cause extra messages.
        if (d->timer && !sys_timer_status(d->timer))
            start_timer(d, 0);
        return;
    case CAN_STATUS_LISTEN_ONLY:
    case CAN_STATUS_BUSOFF:
    case CAN_STATUS_DISABLE:
    case CAN_STATUS_BUS_ERR:
        log_info("proc[%s]: can channel [%d] status [%d], dm1 stops", pname(p), e->channel,
                 e->status);
        // Socket and timer go together; the next normal status opens and starts them again.
        close_socket(d);
        stop_timer(d);
        return;
    default:
        return;
    }
}

void on_powermode(event_record_t<EVENT_APP_POWERMODE> *e, proc *p)
{
    proc_vyk_dm1 *d = me(p);
    // Only a change counts. A repeated "on" would otherwise restart the timer at 1 ms and send a
    // message outside the cadence.
    if (!e || e->on == d->powermode)
        return;
    d->powermode = e->on;
    if (e->on) {
        d->stop_report = 0;
        // 1 ms and not the full interval, so the first message follows almost at once; the
        // callback then returns to d->interval.
        start_timer(d, 1);
    } else {
        d->stop_report = 1;
        stop_timer(d);
    }
}

void on_network(event_record_t<EVENT_APP_NETWORK_MANAGEMENT> *e, proc *p)
{
    if (!e)
        return;
    proc_vyk_dm1 *d = me(p);
    switch (e->state) {
    case NETWORK_SLEEP:
        log_debug("start sleep stop dm1");
        d->stop_report = 1;
        stop_timer(d);
        return;
    case NETWORK_AWAKE:
        d->stop_report = 0;
        log_info("network awake restart dm1");
        start_timer(d, 1);
        return;
    case NETWORK_PRE_SLEEP:
    case NETWORK_INTERRUPT:
        return;
    default:
        log_error("wrong network state.");
        return;
    }
}

void on_comm_ctl(event_record_t<EVENT_PROC_CAN_COMM_CTL> *e, proc *p)
{
    if (!e)
        return;
    proc_vyk_dm1 *d = me(p);
    if (e->disable_tx_rx) {
        // Acts only when the flag changes, so a repeated enable does not trigger an early message.
        // The flag is shared with on_powermode and on_network, hence the latest of these events
        // decides.
        if (!d->stop_report) {
            d->stop_report = 1;
            stop_timer(d);
        }
    } else if (d->stop_report) {
        d->stop_report = 0;
        start_timer(d, 1);
    }
}

void on_ota_ctl(event_record_t<EVENT_PROC_OTA_DCANCTL> *e, proc *p)
{
    if (!e)
        return;
    proc_vyk_dm1 *d = me(p);
    // The lock works on the timer alone and leaves stop_report as it is. After an unlock the timer
    // runs again, but send_timer_cb still sends nothing while another event holds stop_report.
    d->can_state = e->ctl_ops;
    if (e->ctl_ops == LOCK_CAN_OPS)
        stop_timer(d);
    else
        start_timer(d, 1);
}

// ------------------------------------------------------- other ECUs

void on_j1939_data(event_record_t<EVENT_PROC_J1939_DATA> *e, proc *p)
{
    if (!e || !e->data)
        return;
    proc_vyk_dm1 *d = me(p);
    // The low byte of a J1939 identifier is the sender's address: 0x18FECA03 gives 0x03.
    uint8_t sa = static_cast<uint8_t>(e->can_id & 0xFF);
    // The box's own broadcast, handed back by the local stack, is no
    // other ECU's.
    if (d->sa >= 1 && sa == d->sa)
        return;
    octstr *birth = nullptr, *gone = nullptr;
    // An event goes out only when something appeared or went; a message that repeats the known
    // faults posts nothing.
    if (vyk_dm1_dtc_update(d->dtc_list, sa, e->data, &birth, &gone)) {
        event_proc_dm1_dtc rec{};
        rec.sa = sa;
        rec.birth_dtc = birth;
        rec.disappear_dtc = gone;
        proc_event_send(p, EVENT_PROC_DM1_DTC, &rec);
    }
    // Both strings belong to this handler, so they are released only after the event has been
    // sent, and also when none was.
    octstr_destroy(birth);
    octstr_destroy(gone);
}

void append_dtc(octstr **to, const uint8_t *dtc)
{
    // The string is created with its first DTC. Null therefore means "none", and a string that
    // exists holds a multiple of four bytes.
    if (!*to)
        *to = octstr_create("", 0);
    octstr_append_data(*to, dtc, 4);
}

// The fourth byte carries the occurrence count and is left out on purpose: a fault whose count
// rises from 1 to 2 must not show up as one gone and another born.
bool same_fault(const uint8_t *a, const uint8_t *b)
{
    // SPN (19 bits) and FMI: the first three bytes
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

// Marks have a meaning only inside one vyk_dm1_dtc_update call; it leaves every stored DTC at
// MARK_NONE, and the next call relies on that.
enum { MARK_NONE = 0, MARK_SEEN = 1, MARK_NEW = 2 };

void free_dtcs(list *l)
{
    while (void *x = list_retrieve(l, 1))
        sysbuf_put(x);
}

int free_info(void *data, void *)
{
    dm1_info *info = static_cast<dm1_info *>(data);
    // The DTCs go first, while the list that leads to them still exists.
    free_dtcs(info->dtc_data_list);
    list_destroy(info->dtc_data_list);
    sysbuf_put(info);
    return 0;
}

// ----------------------------------------------------------------- proc

int vyk_dm1_prepare(proc *p)
{
    proc_vyk_dm1 *d = me(p);
    // Timer and list exist before the first subscription, because the handlers use them.
    d->timer = sys_timer_create(p, d, send_timer_cb);
    d->dtc_list = hashlist_create();
    d->sock = -1;
    proc_event_subscribe<EVENT_APP_CAN_STATUS, on_can_status>(p);
    proc_event_subscribe<EVENT_PROC_MODEM_ST, on_modem_st>(p);
    proc_event_subscribe<EVENT_APP_GPS_STATUS, on_gps_status>(p);
    proc_event_subscribe<EVENT_APP_WLAN_ST, on_wlan_st>(p);
    proc_event_subscribe<EVENT_APP_POWER_UDS, on_power_uds>(p);
    proc_event_subscribe<EVENT_APP_NEUTRAL_ALERT, on_neutral_alert>(p);
    proc_event_subscribe<EVENT_PROC_J1939_DATA, on_j1939_data>(p);
    proc_event_subscribe<EVENT_APP_NETWORK_MANAGEMENT, on_network>(p);
    proc_event_subscribe<EVENT_APP_POWERMODE, on_powermode>(p);
    proc_event_subscribe<EVENT_PROC_CAN_COMM_CTL, on_comm_ctl>(p);
    proc_event_subscribe<EVENT_PROC_OTA_DCANCTL, on_ota_ctl>(p);
    return 0;
}

const proc_ops vyk_dm1_ops = {vyk_dm1_prepare, nullptr, nullptr, nullptr};

proc *vyk_dm1_create()
{
    proc_vyk_dm1 *d = sysbuf_new<proc_vyk_dm1>();
    d->ops = &vyk_dm1_ops;
    d->interval = dm1_interval;
    d->channel = dm1_channel;
    d->sock = -1;
    d->pgn = DM1_PGN;
    d->priority = dm1_priority;
    d->dst = dm1_dst;
    d->os_buf = octstr_create(no_faults, sizeof no_faults);
    // Open and short circuit of the antenna share one SPN and differ only in the FMI, 5 against 6.
    // same_fault compares the FMI too, so a receiver built like this one keeps them apart.
    dm1_sp_init(&d->gpsao_sp, 523751, 5);
    dm1_sp_init(&d->gpsas_sp, 523751, 6);
    dm1_sp_init(&d->gpsd_sp, 523750, 12);
    dm1_sp_init(&d->sim_sp, 523754, 12);
    dm1_sp_init(&d->modem_sp, 523752, 12);
    dm1_sp_init(&d->power_sp, 523754, 5);
    dm1_sp_init(&d->wlan_sp, 523753, 12);
    dm1_sp_init(&d->neualt_sp, 523756, 5);
    return d;
}

proc_module_info vyk_dm1_info = {"proc-vyk-dm1", vyk_dm1_create, nullptr, nullptr};

}  // namespace

void dm1_sp_init(vyk_can_fm_dm1_sp *sp, uint32_t spn, int fmi)
{
    // Example: SPN 523751 is 0x7FDE7, so with FMI 5 the bytes become E7 FD E5. The third holds the
    // FMI in its low five bits and the SPN's top three bits, here 7, above them. The count starts
    // at 0, which means inactive.
    sp->b[0] = static_cast<uint8_t>(spn & 0xFF);
    sp->b[1] = static_cast<uint8_t>((spn >> 8) & 0xFF);
    sp->b[2] = static_cast<uint8_t>((fmi & 0x1F) | (((spn >> 16) & 0x7) << 5));
    sp->b[3] = 0;
}

void dm1_sp_report(vyk_can_fm_dm1_sp *sp)
{
    // The count stops at 126, since J1939 reserves 127 for "not available". The top bit is carried
    // over untouched: 0x05 becomes 0x06, and 0x7E stays 0x7E.
    int oc = sp->b[3] & 0x7F;
    if (oc < DM1_MAX_OC)
        oc++;
    sp->b[3] = static_cast<uint8_t>((sp->b[3] & 0x80) | oc);
}

void dm1_sp_clear(vyk_can_fm_dm1_sp *sp)
{
    // Dropping the count to zero is what makes the fault inactive, as vyk_dm1_build skips records
    // with a zero count. SPN and FMI stay for the next report.
    sp->b[3] = static_cast<uint8_t>(sp->b[3] & 0x80);
}

int dm1_sp_count(const vyk_can_fm_dm1_sp *sp)
{
    return sp->b[3] & 0x7F;
}

octstr *vyk_dm1_build(const proc_vyk_dm1 *d)
{
    const vyk_can_fm_dm1_sp *all[nfaults];
    faults(d, all);
    octstr *msg = octstr_create(no_faults, 2);
    int n = 0;
    for (const vyk_can_fm_dm1_sp *sp : all) {
        if (dm1_sp_count(sp) == 0)
            continue;
        octstr_append_data(msg, sp->b, 4);
        n++;
    }
    // A copy and not os_buf itself, because the caller destroys whatever it gets.
    if (n == 0) {
        octstr_destroy(msg);
        return octstr_duplicate(d->os_buf);
    }
    // One fault makes 2 + 4 = 6 bytes, and the padding fills the frame to 8. Two faults already
    // give 10 bytes and are sent unpadded.
    if (n == 1)
        octstr_append_data(msg, no_faults + 6, 2);
    return msg;
}

int vyk_dm1_dtc_update(hashlist *dtc_list, uint8_t sa, const octstr *data, octstr **birth,
                       octstr **gone)
{
    *birth = nullptr;
    *gone = nullptr;
    // Both outputs are null by now, so a caller may handle them the same way after this early
    // return.
    if (!dtc_list || !data)
        return 0;
    dm1_info *info = static_cast<dm1_info *>(hashlist_find_int(dtc_list, sa));
    int len = octstr_len(data);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(octstr_get_cstr(data));
    bool none = false;
    // An 8-byte message whose single DTC slot, bytes 2 to 5, is all 00 or all FF reports no
    // faults. Without this test the filler would be stored as a DTC.
    if (len == 8) {
        bool zeros = true, ones = true;
        for (int i = 2; i < 6; i++) {
            zeros = zeros && bytes[i] == 0x00;
            ones = ones && bytes[i] == 0xFF;
        }
        none = zeros || ones;
    }
    if (none) {
        // An ECU that has had no faults so far gets no entry; one that had some loses them all
        // below but keeps its empty entry for later.
        if (!info)
            return 0;
        while (dm1_dtc *x = static_cast<dm1_dtc *>(list_retrieve(info->dtc_data_list, 1))) {
            append_dtc(gone, x->dtc);
            sysbuf_put(x);
        }
        return *gone ? 1 : 0;
    }
    if (!info) {
        info = sysbuf_new<dm1_info>();
        info->sa = sa;
        info->dtc_data_list = list_create();
        hashlist_add_int(dtc_list, info, sa);
    }
    list *l = info->dtc_data_list;
    // Starts behind the two lamp bytes and takes whole DTCs only. With 8 bytes it reads offset 2
    // and leaves the padding; with 10 it reads offsets 2 and 6. An incomplete tail is ignored.
    for (int at = 2; at + 4 <= len; at += 4) {
        const uint8_t *dtc = bytes + at;
        // Compared with the new ones too: a fault named twice in one message
        // is stored once, so that the next message cannot report one copy
        // gone while the fault stays.
        dm1_dtc *match = nullptr;
        for (node *n = l->head; n && !match; n = n->next) {
            dm1_dtc *x = static_cast<dm1_dtc *>(n->data);
            if (same_fault(x->dtc, dtc))
                match = x;
        }
        if (match) {
            // A DTC added earlier in this same message keeps MARK_NEW, or its birth would be lost.
            if (match->mark == MARK_NONE)
                match->mark = MARK_SEEN;
            continue;
        }
        dm1_dtc *x = sysbuf_new<dm1_dtc>();
        // The count byte is stored as first seen and not refreshed on later matches, so a DTC
        // reported gone carries its original count.
        memcpy(x->dtc, dtc, 4);
        x->mark = MARK_NEW;
        list_append(l, x);
    }
    for (node *n = l->head; n;) {
        // Taken before the node may be removed, since n must not be followed afterwards.
        node *next = n->next;
        dm1_dtc *x = static_cast<dm1_dtc *>(n->data);
        // Still unmarked means the message did not name it. With A and B stored and B and C
        // received, A lands in gone, C in birth, and B just has its mark reset.
        if (x->mark == MARK_NONE) {
            append_dtc(gone, x->dtc);
            list_node_remove(l, n);
            sysbuf_put(x);
        } else {
            if (x->mark == MARK_NEW)
                append_dtc(birth, x->dtc);
            x->mark = MARK_NONE;
        }
        n = next;
    }
    return (*birth || *gone) ? 1 : 0;
}

void vyk_dm1_dtc_list_clear(hashlist *dtc_list)
{
    if (dtc_list)
        hashlist_remove_iter(dtc_list, free_info, nullptr);
}

void proc_module_vyk_dm1_register()
{
    proc_module_register(&vyk_dm1_info);
}

void vyk_dm1_set_io(const vyk_dm1_io *replacement)
{
    io = replacement ? replacement : &layer_io;
}
