// The two bodies the inspector builds itself: the driving-event record
// 0x0FB1 and the location report 0x0200, big-endian throughout.
#include <cmath>
#include <cstring>

#include "base/hashlist.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/utils.h"
#include "telematics/inspector/inspector.h"

namespace {

// Serialises the inspector's current values into two binary bodies and posts each as an upload
// event. Both go through the `body` writer and end in send_body. _position_report also computes
// the alarm and status words and leaves them in p->alert_flag and p->status, from where event_body
// copies them, so an event carries the flags of the latest position report. The writer checks no
// bounds; each caller has to prove that its data fits before the first write.
const uint16_t msg_event = 0x0FB1;
const uint16_t msg_position = 0x0200;
// Marks an unknown coordinate or distance, which is sent as 0xFFFFFFFF instead of being scaled.
const double no_fix = 4294967295.0;
const int tire_stale_s = 11;

// A body written front to back into a fixed buffer.
struct body {
    uint8_t *buf;
    int len;
    void u8(uint32_t v) { buf[len++] = static_cast<uint8_t>(v); }
    void u16(uint32_t v)
    {
        u8(v >> 8);
        u8(v);
    }
    void u32(uint32_t v)
    {
        u16(v >> 16);
        u16(v);
    }
    void bytes(const void *d, int n)
    {
        memcpy(buf + len, d, static_cast<size_t>(n));
        len += n;
    }
};

// Millionths of a degree without the sign: 31.5 and -31.5 both give 31500000. The hemisphere
// travels in status bits 2 and 3.
uint32_t coord(double v)
{
    double a = std::fabs(v);
    if (a == no_fix)
        return 0xFFFFFFFFu;
    return to_uint(a * 1000000.0, 32);
}

// Vehicle speed of the bus: scaled, or the stored value as it came for a
// default sample.
uint32_t bus_speed(const proc_inspector *p, double scale)
{
    if (p->speed_status == CANSIG_DEFAULT)
        return to_uint(p->speed, 16);
    return to_uint(p->speed * scale, 16);
}

void put_time(body &b, time_t t)
{
    // A time that cannot be converted is sent as zero bytes, not as a half-filled structure.
    bcd_time bcd{};
    if (fillin_bcd_time(&bcd, t) != 0)
        memset(&bcd, 0, sizeof bcd);
    b.bytes(&bcd, sizeof bcd);
}

void send_body(proc_inspector *p, uint16_t id, const uint8_t *buf, int len, const char *line)
{
    octstr *os = octstr_create(buf, len);
    if (!os)
        return;
    octstr_dump(os);
    log_debug("%s", line);
    event_proc_inspector_upload rec{};
    rec.msg_id = id;
    rec.data = os;
    proc_event_post<EVENT_PROC_INSPECTOR_UPLOAD>(p, rec);
    octstr_destroy(os);
}

// The fixed part is five 32-bit words, three 16-bit ones, 6 bytes of time and the words r1 and r2,
// 40 bytes together; EVENT_REPORT_HEAD has to cover it, since the check on n relies on it.
void event_body(proc_inspector *p, uint32_t flag, uint32_t r1, uint32_t r2, time_t t,
                  const octstr *data, const char *line)
{
    int n = octstr_len(data);
    if (n > EVENT_REPORT_MAX - EVENT_REPORT_HEAD) {
        log_error("proc[%s]: driving event data of %d bytes does not fit", octstr_get_cstr(p->name),
                  n);
        return;
    }
    uint8_t buf[EVENT_REPORT_MAX];
    body b{buf, 0};
    b.u32(flag);
    b.u32(p->alert_flag);
    b.u32(p->status);
    b.u32(coord(p->lat));
    b.u32(coord(p->lon));
    b.u16(to_uint(p->altitude, 16));
    b.u16(bus_speed(p, 10.0));
    b.u16(to_uint(p->course, 16));
    put_time(b, t);
    b.u32(r1);
    b.u32(r2);
    if (n > 0)
        b.bytes(octstr_get_cstr(data), n);
    send_body(p, msg_event, buf, b.len, line);
}

// Marks a stale record and appends it.
struct tire_walk {
    proc_inspector *p;
    body *b;
    uint64_t now_s;
};

// tire_msec_tv is compared in whole seconds, whatever its name says: stamped at 100, the data
// still counts at 110 and is stale at 111. Zero means no stamp, and a stamp ahead of now is caught
// first because the unsigned subtraction would wrap. The marks are written into the stored records
// themselves.
int put_tire(void *data, void *arg)
{
    tire *t = static_cast<tire *>(data);
    tire_walk *w = static_cast<tire_walk *>(arg);
    proc_inspector *p = w->p;
    if (p->tire_msec_tv == 0 || w->now_s < p->tire_msec_tv ||
        w->now_s - p->tire_msec_tv >= static_cast<uint64_t>(tire_stale_s)) {
        t->temp = 0xFFFF;
        t->pressure = 0xFF;
    } else if (p->extended_tire_pressure_support) {
        // Fresh data carries one of the two pressure fields; the other is filled with ones.
        t->pressure = 0xFF;
    } else {
        t->pressure_extended = 0xFFFF;
    }
    w->b->u8(t->num);
    w->b->u16(t->temp);
    w->b->u8(t->pressure);
    w->b->u16(t->pressure_extended);
    return 0;
}

// The file stays open in p between reports and holds a single raw double, overwritten in place
// from offset 0. A failed open is tried again at the next report.
void write_total_fuel(proc_inspector *p)
{
    if (!p->total_fuel_fd)
        p->total_fuel_fd = open_total_fuel_file();
    if (!p->total_fuel_fd) {
        log_error("open total fuel failed!");
        return;
    }
    double fuel = p->fuel;
    if (fseek(p->total_fuel_fd, 0, SEEK_SET) != 0 ||
        fwrite(&fuel, sizeof fuel, 1, p->total_fuel_fd) < 1)
        log_error("write total fuel file fail");
    fflush(p->total_fuel_fd);
}

}  // namespace

void _event_report(int number, proc_inspector *p, const octstr *data)
{
    time_t t;
    // A preset event_time serves one event and is then cleared, so the next one takes the current
    // time.
    if (p->event_time != 0) {
        t = p->event_time;
        p->event_time = 0;
    } else {
        t = inspector_seam()->now();
    }
    event_body(p, event_bit(number), 0, 0, t, data, "##EVENT_PROC_INSPECTOR_EVENT");
}

// The flag word is fixed to its top bit, and the event's own bit goes into r1 or r2 according to
// ext: bit 3 with EXT_EVENT_1 gives r1 = 8 and r2 = 0. A preset event_time is neither used nor
// cleared here.
void _ext1_event_report(int number, proc_inspector *p, const octstr *data, int ext)
{
    uint32_t bit = event_bit(number);
    event_body(p, 0x80000000u, ext == EXT_EVENT_1 ? bit : 0, ext == EXT_EVENT_2 ? bit : 0,
                 inspector_seam()->now(), data, "##EVENT_PROC_INSPECTOR_EVENT EXT1.");
}

void _position_report(proc_inspector *p)
{
    uint32_t alarm = 0;
    if (p->gps_st == GPS_STATUS_ERR)
        alarm |= 1u << 4;
    if (p->rf_st == GPS_RF_OPEN)
        alarm |= 1u << 5;
    else if (p->rf_st != GPS_RF_OK)
        alarm |= 1u << 6;
    if (p->power_st)
        alarm |= 1u << 7;
    uint32_t st = 1u << 18;
    if (p->acc_st)
        st |= 1u << 0;
    if (p->gps_loca_st & 1)
        st |= 1u << 1;
    if (p->lat_dir)
        st |= 1u << 2;
    if (p->lon_dir)
        st |= 1u << 3;
    // Stored before the size check, so later events see the new flags even if this report is
    // dropped.
    p->alert_flag = alarm;
    p->status = st;

    // 28 + 6 + 4 + 3 * 8 + (2 + 1 + 6 * tires) + 3 + 3 + 6 + 4
    int tires = hashlist_size(p->tires);
    // An upper bound for the check alone; the length sent is b.len.
    int size = 81 + 6 * tires;
    // Valid tire numbers are 24 and the placeholder one more: far below this.
    uint8_t buf[512];
    // The tire item's length has to fit one byte, which allows 42 tires (1 + 252 = 253). That
    // limit is reached before the buffer's.
    if (size > static_cast<int>(sizeof buf) || 1 + 6 * tires > 255) {
        log_error("proc[%s]: %d tire records do not fit", octstr_get_cstr(p->name), tires);
        return;
    }
    body b{buf, 0};
    b.u32(alarm);
    b.u32(st);
    b.u32(coord(p->lat));
    b.u32(coord(p->lon));
    b.u16(to_uint(p->altitude, 16));
    b.u16(to_uint(p->gps_speed * 10.0, 16));
    b.u16(to_uint(p->course, 16));
    put_time(b, inspector_seam()->now());
    // From here on the body is a chain of items: an id byte, a length byte, then that many bytes
    // of value. A changed value width needs its length byte and the size above changed too.
    b.u8(0x01);
    b.u8(4);
    b.u32(p->distance == no_fix ? 0xFFFFFFFFu : to_uint(p->distance * 10.0, 32));
    b.u8(0x03);
    b.u8(2);
    // Hundredths here, but tenths in the fixed part and in event records.
    b.u16(bus_speed(p, 100.0));
    b.u8(0x30);
    b.u8(1);
    b.u8(static_cast<uint32_t>(p->rssi));
    b.u8(0x31);
    b.u8(1);
    b.u8(static_cast<uint32_t>(p->use_sat_num));
    b.u8(0xE1);
    b.u8(1);
    b.u8(p->engine_speed_status == CANSIG_DEFAULT ? to_uint(p->engine_speed, 8)
                                                  : to_uint(p->engine_speed / 100.0, 8));
    const uint8_t engine[4] = {p->engine_coolant_temp, p->engine_intake_manifold_pressure,
                               p->engine_intake_manifold_temp, p->engine_oil_pressure};
    // The ids run from 0xE2 to 0xE5, so the order of the array decides which value goes under
    // which id.
    for (int i = 0; i < 4; i++) {
        b.u8(0xE2 + i);
        b.u8(1);
        b.u8(engine[i]);
    }
    b.u8(0xE6);
    // With no tires the item is empty: not even the count byte follows.
    if (tires == 0) {
        b.u8(0);
    } else {
        b.u8(1 + 6 * tires);
        b.u8(tires);
        tire_walk w{p, &b, static_cast<uint64_t>(to_uint(inspector_seam()->mono(), 32))};
        hashlist_iter(p->tires, put_tire, &w);
    }
    b.u8(0xE7);
    b.u8(1);
    b.u8(to_uint(p->catalyst_tank_level, 8));
    b.u8(0xE8);
    b.u8(1);
    b.u8(to_uint(p->fuel_level, 8));
    b.u8(0xE9);
    b.u8(4);
    b.u32(to_uint(p->fuel * 1000.0, 32));
    b.u8(0xEA);
    b.u8(2);
    b.u16(to_uint(p->instant_fuel_economy, 16));

    write_total_fuel(p);
    send_body(p, msg_position, buf, b.len, "##EVENT_PROC_INSPECTOR_POSITION");
}
