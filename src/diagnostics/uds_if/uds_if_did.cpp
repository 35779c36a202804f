// The DIDs of the box: the built-in table, the DIDs of the file, every read,
// write and hook, and their wire forms.
#include <regex.h>
#include <sys/statfs.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "base/config_array.h"
#include "base/config_manager.h"
#include "base/hashlist.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/utils.h"
#include "diagnostics/uds_if/uds_if_did.h"
#include "platform/secstore.h"
#include "runtime/entry.h"
#include "runtime/event_catalogue.h"

namespace {

const char *pname(proc_uds_if *u)
{
    return octstr_get_cstr(u->name);
}

const char *dname(_did_info *d)
{
    return d->type;
}

// The result is the key of this DID's value inside u->ca, for example did.TimeNow.val for TimeNow.
// The caller destroys it.
octstr *val_path(_did_info *d)
{
    return octstr_format("did.%s.val", d->type);
}

// ---------------------------------------------------------- answers

void answer_read(proc_uds_if *u, _did_info *d, const octstr *data, bool pad)
{
    // A positive answer is 0x62, the two bytes of the DID, then the data, so 3 in the padding loop
    // is the header length. With datalen 4 and data "AB" the answer is 7 bytes long and ends in 41
    // 42 00 00. Data longer than datalen is not cut.
    octstr *a = octstr_create("\x62", 1);
    uds_if_put16(u, a, d->code);
    // Null data is allowed. Together with pad it gives a positive answer of datalen zero bytes,
    // which _partner_did_rd, _md5_did_rd and _stand_did_rd rely on for missing values.
    if (data)
        octstr_append(a, data);
    if (pad)
        while (octstr_len(a) < 3 + d->datalen)
            octstr_append_char(a, 0);
    uds_if_answer(u, reinterpret_cast<const uint8_t *>(octstr_get_cstr(a)), octstr_len(a));
    octstr_destroy(a);
}

void answer_write(proc_uds_if *u, _did_info *d)
{
    octstr *a = octstr_create("\x6E", 1);
    uds_if_put16(u, a, d->code);
    uds_if_answer(u, reinterpret_cast<const uint8_t *>(octstr_get_cstr(a)), octstr_len(a));
    octstr_destroy(a);
}

// The negative answers name the service they refuse, so read functions must use this one and write
// functions wr_nrc.
void rd_nrc(proc_uds_if *u, int nrc)
{
    uds_if_nrc(u, RDID, nrc);
}

void wr_nrc(proc_uds_if *u, int nrc)
{
    uds_if_nrc(u, WDID, nrc);
}

// The file value, a new copy; null when missing.
octstr *file_value(proc_uds_if *u, _did_info *d)
{
    octstr *path = val_path(d);
    octstr *v = config_get_value(u->ca, path);
    octstr_destroy(path);
    return v;
}

// This changes the configuration in memory. The callers follow it with uds_if_save_config, after
// all their changes, so that one save covers them together.
void set_file_value(proc_uds_if *u, _did_info *d, const octstr *v)
{
    octstr *path = val_path(d);
    config_set_value(u->ca, path, v);
    octstr_destroy(path);
}

// The hex text as bytes (a new string); null when it is no hex text.
octstr *hex_bytes(const octstr *hex)
{
    if (!hex)
        return nullptr;
    // octstr_hex_to_binary converts in place, so it works on a duplicate. That lets copy_flag pass
    // text that still belongs to the configuration.
    octstr *b = octstr_duplicate(hex);
    if (octstr_hex_to_binary(b) != 0) {
        octstr_destroy(b);
        return nullptr;
    }
    return b;
}

octstr *to_hex(const uint8_t *data, int len, int upper)
{
    octstr *h = octstr_create(data, len);
    octstr_binary_to_hex(h, upper);
    return h;
}

// Text a configuration file can hold and read back the same: no byte below
// 0x20, UTF-8 of XML characters.
bool storable_text(const octstr *t)
{
    // The value may hold zero bytes, so the loop goes by octstr_len and not by a terminator. A
    // zero byte, a tab or a line break is refused here, before the XML check.
    const uint8_t *p = reinterpret_cast<const uint8_t *>(octstr_get_cstr(t));
    for (int i = 0; i < octstr_len(t); i++)
        if (p[i] < 0x20)
            return false;
    return config_text_storable(t) == 1;
}

// ---------------------------------------------------------- static

void _static_did_rd(_did_info *d, proc_uds_if *u, void *)
{
    // Nothing is cached for these DIDs: any old d->val is dropped and the configuration manager is
    // asked on every read.
    octstr_destroy(d->val);
    d->val = nullptr;
    log_debug("value did read info: %s", dname(d));
    octstr *v = nullptr;
    if (strcmp(d->type, "RemoteAddress") == 0) {
        // The address is kept under two keys and joined here as host:port, with 80 standing in for
        // a missing port. Without a host v stays null and the read is refused below.
        octstr *host = config_manager_get_value(octstr_imm("remote.host"));
        if (host) {
            octstr *port = config_manager_get_value(octstr_imm("remote.port"));
            v = octstr_format("%S:%s", host, port ? octstr_get_cstr(port) : "80");
            octstr_destroy(port);
            octstr_destroy(host);
        }
    } else {
        // For the other DIDs the type name is itself the key in the configuration manager, so
        // renaming a row of the table also moves its value.
        v = config_manager_get_value(octstr_imm(d->type));
    }
    if (!v) {
        log_error("did code : %x , len = %d, did val is null", d->code, d->datalen);
        rd_nrc(u, UDS_NRC_ROOR);
        return;
    }
    answer_read(u, d, v, true);
    octstr_destroy(v);
}

bool regex_match(const char *pattern, const char *text)
{
    regex_t re;
    // A pattern that does not compile counts as no match, and then there is nothing to free. The
    // search is unanchored unless the pattern has its own ^ and $.
    if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0)
        return false;
    bool m = regexec(&re, text, 0, nullptr, 0) == 0;
    regfree(&re);
    return m;
}

// One decimal number from 0 to 255 without leading zeros: 250 to 255, 200 to 249, 100 to 199, 10
// to 99, then a single digit.
#define OCTET "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])"
const char quad_search[] = "(" OCTET "\\.){3}" OCTET;
const char quad_whole[] = "^(" OCTET "\\.){3}" OCTET "$";
// Anchored; the last two labels are a name's (letters, digits and inner
// hyphens) and a top-level domain of 2 to 63 letters.
const char host_whole[] =
    "^([0-9A-Za-z_.-]+)\\.([0-9a-z]([0-9a-z-]{0,61}[0-9a-z])?\\.[a-z]{2,63})$";
#undef OCTET

// A host the platform link can take whole: a dotted quad, or a host name of
// the pattern; a text merely containing one (an address followed by
// anything) is none.
bool host_ok(const std::string &host)
{
    // Any text with a quad in it must be a quad from end to end. 10.0.0.1.example.com would fit
    // the host name pattern but is refused here, because it contains 10.0.0.1.
    if (regex_match(quad_search, host.c_str()))
        return regex_match(quad_whole, host.c_str());
    // The pattern wants something before the last two labels, so gw.example.com passes while
    // example.com does not. The last two labels must be in lower case.
    return regex_match(host_whole, host.c_str());
}

bool port_ok(const std::string &port)
{
    // At most 5 digits keeps strtol far from overflow, and an empty port, as in "host:", is
    // refused.
    if (port.empty() || port.size() > 5)
        return false;
    // strtol would accept leading blanks and a sign, so every character is checked first. After
    // that the range test leaves 1 to 65535, and 65536 is refused.
    for (char c : port)
        if (c < '0' || c > '9')
            return false;
    long v = strtol(port.c_str(), nullptr, 10);
    return v >= 1 && v <= 65535;
}

void remote_address_wr(_did_info *d, proc_uds_if *u, const std::string &text)
{
    // One colon at most: it parts host and port. A second one, as in an IPv6 address, refuses the
    // write.
    size_t colon = text.find(':');
    if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) {
        wr_nrc(u, UDS_NRC_ROOR);
        return;
    }
    // Without a colon the position is npos, and substr then takes the whole text as the host. Port
    // 80 is filled in only in that case, not for a colon with nothing behind it.
    std::string host = text.substr(0, colon);
    bool has_port = colon != std::string::npos;
    std::string port = has_port ? text.substr(colon + 1) : "80";
    if (!host_ok(host) || !port_ok(port)) {
        wr_nrc(u, UDS_NRC_ROOR);
        return;
    }
    // Host and port have both passed their checks by now, so a refused address leaves the stored
    // one untouched.
    octstr *h = octstr_str_create(host.c_str());
    config_manager_set_value(octstr_imm("remote.host"), h);
    octstr_destroy(h);
    // The platform link registers anew with the new address.
    octstr *empty = octstr_str_create("");
    config_manager_set_value(octstr_imm("vyk.remote.credential"), empty);
    octstr_destroy(empty);
    octstr *p = octstr_str_create(port.c_str());
    int r = config_manager_set_value(octstr_imm("remote.port"), p);
    octstr_destroy(p);
    if (r == 0)
        answer_write(u, d);
    else
        wr_nrc(u, UDS_NRC_ROOR);
}

void _static_did_wr(_did_info *d, proc_uds_if *u, void *arg)
{
    const did_data *w = static_cast<const did_data *>(arg);
    // The text ends at the first zero byte, so a tester may pad a short value to a fixed length.
    // With no zero byte the whole data is the text.
    const void *z = memchr(w->data, 0, static_cast<size_t>(w->len));
    int n = z ? static_cast<int>(static_cast<const uint8_t *>(z) - w->data) : w->len;
    octstr *text = octstr_create(w->data, n);
    if (!storable_text(text)) {
        octstr_destroy(text);
        wr_nrc(u, UDS_NRC_ROOR);
        return;
    }
    if (strcmp(d->type, "RemoteAddress") == 0) {
        // The address is split over several keys and has its own checks, so this branch sends the
        // answer itself and must return without reaching the common one below.
        remote_address_wr(d, u, std::string(octstr_get_cstr(text), static_cast<size_t>(n)));
        octstr_destroy(text);
        return;
    }
    int r = config_manager_set_value(octstr_imm(d->type), text);
    // The WLAN pass phrase follows the VIN; one under 8 characters is no
    // WPA2 pass phrase, and the old one stays.
    if (r == 0 && strcmp(d->type, "vin") == 0 && n >= 8) {
        // The pass phrase is the last 8 characters of the VIN: for 17 characters the copy starts
        // at index 9. The test for n >= 8 also keeps this start from going negative.
        octstr *psk = octstr_copy(text, n - 8, 8);
        config_manager_set_value(octstr_imm("wland.psk"), psk);
        octstr_destroy(psk);
    }
    octstr_destroy(text);
    if (r == 0)
        answer_write(u, d);
    else
        wr_nrc(u, UDS_NRC_ROOR);
}

// ---------------------------------------------------------- root keys

void _rootkey_iv_rd(_did_info *d, proc_uds_if *u, void *)
{
    octstr_destroy(d->val);
    d->val = nullptr;
    log_debug("value did read info: %s", dname(d));
    // Keys and IVs are kept as hex text and answered as raw bytes. A missing value and one that is
    // not hex both end as a null b and are refused.
    octstr *v = config_manager_get_value(octstr_imm(d->type));
    octstr *b = hex_bytes(v);
    octstr_destroy(v);
    if (!b) {
        log_error("did code : %x , len = %d, did val is null", d->code, d->datalen);
        rd_nrc(u, UDS_NRC_ROOR);
        return;
    }
    answer_read(u, d, b, true);
    octstr_destroy(b);
}

void _rootkey_iv_wr(_did_info *d, proc_uds_if *u, void *arg)
{
    const did_data *w = static_cast<const did_data *>(arg);
    // No key at all is no key to store.
    if (w->len < 1) {
        wr_nrc(u, UDS_NRC_IMLOIF);
        return;
    }
    // All bytes of the request are stored as hex, two digits for each byte, so any byte value can
    // be kept, zeros included. This is why storable_text is not needed here.
    octstr *h = to_hex(w->data, w->len, 0);
    int r = config_manager_set_value(octstr_imm(d->type), h);
    octstr_destroy(h);
    if (r == 0)
        answer_write(u, d);
    else
        wr_nrc(u, UDS_NRC_ROOR);
}

// ---------------------------------------------------------- times

int to_bcd(int v)
{
    // Holds for 0 to 99, one decimal digit in each half of the byte: 59 becomes 5 << 4 | 9, which
    // is 0x59.
    return (v / 10) << 4 | (v % 10);
}

int from_bcd(uint8_t b)
{
    // The inverse of to_bcd, meaningful only for bytes that bcd_ok accepts: 0x59 gives 59, but
    // 0x1A would give 20 without complaint.
    return (b >> 4) * 10 + (b & 15);
}

bool bcd_ok(uint8_t b)
{
    return (b >> 4) <= 9 && (b & 15) <= 9;
}

// The BCD time record of t: 7 bytes, or the 4 of the date when n <= 4.
octstr *bcd_record(time_t t, int n, bool *ok)
{
    struct tm tm{};
    *ok = true;
    if (!localtime_r(&t, &tm)) {
        log_warning("convert time failed.");
        *ok = false;
    }
    int year = tm.tm_year + 1900;
    // The order is century, year, month, day, hour, minute, second, in local time. The year 2024
    // becomes 0x20 0x24. The first four bytes are the date, so a short record is simply the front
    // of the long one.
    uint8_t b[7] = {
        static_cast<uint8_t>(to_bcd(year / 100 % 100)), static_cast<uint8_t>(to_bcd(year % 100)),
        static_cast<uint8_t>(to_bcd(tm.tm_mon + 1)),    static_cast<uint8_t>(to_bcd(tm.tm_mday)),
        static_cast<uint8_t>(to_bcd(tm.tm_hour)),       static_cast<uint8_t>(to_bcd(tm.tm_min)),
        static_cast<uint8_t>(to_bcd(tm.tm_sec)),
    };
    return octstr_create(b, n <= 4 ? 4 : 7);
}

// Shared end of the time hooks and the date writes: the bytes go into the configuration file as
// hex. Hooks pass answer as false, because no tester request is waiting and an answer would be a
// stray message.
void _did_wr_binary(_did_info *d, proc_uds_if *u, const uint8_t *data, int len, bool answer)
{
    log_debug("binary for did write!");
    if (len < d->datalen) {
        if (answer)
            wr_nrc(u, UDS_NRC_IMLOIF);
        return;
    }
    // Exactly datalen bytes are stored and surplus ones are ignored. Shorter data has already been
    // turned away, so this never reads past the end of data.
    octstr *h = to_hex(data, d->datalen, 0);
    set_file_value(u, d, h);
    octstr_destroy(h);
    uds_if_save_config(u);
    if (answer)
        answer_write(u, d);
}

void _time_did_wr(_did_info *d, proc_uds_if *u, void *arg)
{
    // Hooks and write functions share one signature but not one argument: this hook gets a time_t,
    // while a wr_func gets a did_data. A function must therefore not be moved from one column of
    // the table to the other.
    time_t t = *static_cast<const time_t *>(arg);
    bool ok;
    octstr *rec = bcd_record(t, d->datalen, &ok);
    _did_wr_binary(d, u, reinterpret_cast<const uint8_t *>(octstr_get_cstr(rec)),
                   octstr_len(rec), false);
    octstr_destroy(rec);
}

void _lasttime_did_rd(_did_info *d, proc_uds_if *u, void *)
{
    octstr *v = file_value(u, d);
    octstr *b = v && octstr_len(v) >= d->datalen ? hex_bytes(v) : nullptr;
    octstr_destroy(v);
    if (!b) {
        // A missing or unreadable time is refused and not padded with zeros, so the tester can
        // tell it from a real record.
        rd_nrc(u, UDS_NRC_GPF);
        return;
    }
    answer_read(u, d, b, false);
    octstr_destroy(b);
}

void _time_did_rd(_did_info *d, proc_uds_if *u, void *)
{
    // Neither value comes from the file: TimeNow takes the clock, and any other DID with this
    // function takes the power-on time kept in u.
    time_t t = strcmp(d->type, "TimeNow") == 0 ? time_get_sec() : u->powertime;
    bool ok;
    octstr *rec = bcd_record(t, d->datalen > 4 ? 7 : 4, &ok);
    // bcd_record puts the century first. In the other byte order just the first two bytes change
    // places, so 2024 goes out as 24 20, and the single-byte fields after them stay where they
    // are.
    if (!u->isbigend) {
        uint8_t c = static_cast<uint8_t>(octstr_get_u8(rec, 0));
        octstr_set_char(rec, 0, octstr_get_u8(rec, 1));
        octstr_set_char(rec, 1, c);
    }
    answer_read(u, d, rec, false);
    octstr_destroy(rec);
}

void _timenow_did_wr(_did_info *d, proc_uds_if *u, void *arg)
{
    const did_data *w = static_cast<const did_data *>(arg);
    if (w->len < 7) {
        wr_nrc(u, UDS_NRC_IMLOIF);
        return;
    }
    const uint8_t *b = w->data;
    // All seven bytes are checked before any is decoded, since from_bcd turns a wrong digit into a
    // plausible number.
    for (int i = 0; i < 7; i++)
        if (!bcd_ok(b[i])) {
            wr_nrc(u, UDS_NRC_ROOR);
            return;
        }
    // Mirrors the swap in _time_did_rd, so a record that was read can be written back unchanged.
    int century = u->isbigend ? from_bcd(b[0]) : from_bcd(b[1]);
    int yy = u->isbigend ? from_bcd(b[1]) : from_bcd(b[0]);
    int year = century * 100 + yy;
    int mon = from_bcd(b[2]), day = from_bcd(b[3]);
    int hour = from_bcd(b[4]), min = from_bcd(b[5]), sec = from_bcd(b[6]);
    // mktime would carry a 13th month or a 25th hour into another date.
    if (year < 2016 || mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 ||
        sec > 59) {
        wr_nrc(u, UDS_NRC_ROOR);
        return;
    }
    struct tm tm{};
    // struct tm counts years from 1900 and months from 0, so May 2024 is 124 and 4.
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    // A negative value lets mktime find out whether daylight saving time applies. The zero left by
    // the initialiser would claim standard time.
    tm.tm_isdst = -1;
    // mktime also normalises tm, which the next test uses: 30 February 2024 comes back as 1 March,
    // and the changed day gives it away. A negative t covers the -1 of a failed conversion.
    time_t t = mktime(&tm);
    // A day past its month's end moves into the next one.
    if (t < 0 || tm.tm_mday != day || tm.tm_mon != mon - 1) {
        wr_nrc(u, UDS_NRC_ROOR);
        return;
    }
    // The clock is not set here. The new time is broadcast as an event, and the positive answer
    // follows without waiting for a result.
    event_proc_time_sync ev{};
    ev.time = t;
    proc_event_broadcast(EVENT_PROC_TIME_SYNC, &ev);
    answer_write(u, d);
}

void _date_did_wr(_did_info *d, proc_uds_if *u, void *arg)
{
    const did_data *w = static_cast<const did_data *>(arg);
    // The length check and the answer are both in _did_wr_binary, so nothing may be answered here
    // as well.
    _did_wr_binary(d, u, w->data, w->len, true);
}

void _time_svn_get(_did_info *d, proc_uds_if *u, void *)
{
    // A filled d->val marks the date as done, so later power-ons neither change it nor save the
    // file again.
    if (d->val && octstr_len(d->val) > 0)
        return;
    // The first ten characters are the date, and without the hyphens they are ready-made hex text:
    // 2024-05-17 becomes 20240517, which _lasttime_did_rd returns as the bytes 20 24 05 17. No
    // call of to_hex is needed.
    std::string date(entry_build_time, 10);
    std::string digits;
    for (char c : date)
        if (c != '-')
            digits += c;
    octstr_destroy(d->val);
    d->val = octstr_str_create(digits.c_str());
    set_file_value(u, d, d->val);
    uds_if_save_config(u);
}

// ---------------------------------------------------------- status

void _status_did_rd(_did_info *d, proc_uds_if *u, void *)
{
    // These values live in memory and are filled by the status functions at the end. Until the
    // first report there is none, and the read is refused.
    if (!d->val) {
        rd_nrc(u, UDS_NRC_ROOR);
        return;
    }
    // The copy takes at most datalen bytes and answer_read pads the rest, so a 2-byte status with
    // datalen 4 is answered with two zeros behind it.
    octstr *data = octstr_copy(d->val, 0, d->datalen);
    answer_read(u, d, data, true);
    octstr_destroy(data);
}

void put_le32(octstr *os, uint32_t v)
{
    // The lowest byte goes first whatever u->isbigend says: 0x12345678 is sent as 78 56 34 12.
    for (int i = 0; i < 4; i++)
        octstr_append_char(os, static_cast<int>((v >> (8 * i)) & 0xFF));
}

double key_number(const char *key)
{
    double v = 0;
    // A counter that is missing or unreadable counts as 0, so the sums below still give a result.
    if (config_manager_get_value_double(octstr_imm(key), &v) != 0)
        return 0;
    return v;
}

void _data_usage_rd(_did_info *d, proc_uds_if *u, void *)
{
    double used = key_number("netmanager.rx") + key_number("netmanager.tx");
    octstr *v = octstr_create("", 0);
    // The answer is in units of 1024: a sum of 2097152 gives 2048, sent as 00 08 00 00. The step
    // through long long makes a larger total wrap, where a direct conversion from double to 32
    // bits would be undefined.
    put_le32(v, static_cast<uint32_t>(static_cast<long long>(used / 1024)));
    answer_read(u, d, v, false);
    octstr_destroy(v);
}

void _data_left_rd(_did_info *d, proc_uds_if *u, void *)
{
    double total;
    octstr *v = octstr_create("", 0);
    if (config_manager_get_value_double(octstr_imm("netmanager.toatal_net_traffic"), &total) != 0) {
        // Without a total there is nothing to subtract from, and four FF bytes are answered in
        // place of a refusal.
        put_le32(v, 0xFFFFFFFFu);
    } else {
        double left = (total - key_number("netmanager.rx") - key_number("netmanager.tx")) / 1024;
        // More use than the total gives a negative number, sent in two's complement: -2 becomes FE
        // FF FF FF.
        put_le32(v, static_cast<uint32_t>(static_cast<int32_t>(static_cast<long long>(left))));
    }
    answer_read(u, d, v, false);
    octstr_destroy(v);
}

void _mem_usage_rd(_did_info *d, proc_uds_if *u, void *)
{
    struct statfs st;
    if (statfs("/cache", &st) != 0) {
        rd_nrc(u, UDS_NRC_ROOR);
        return;
    }
    log_debug("memory Info : block number = %d , free block =%d ", static_cast<int>(st.f_blocks),
              static_cast<int>(st.f_bfree));
    uint8_t b = 0;
    // The used share in percent, cut to a whole number, plus 1: 1000 blocks with 750 free give 26,
    // and a full file system gives 101. The test before it prevents a division by zero and leaves
    // 0 for that case.
    if (st.f_blocks > 0)
        b = static_cast<uint8_t>(100 * (st.f_blocks - st.f_bfree) / st.f_blocks + 1);
    octstr *v = octstr_create(&b, 1);
    answer_read(u, d, v, false);
    octstr_destroy(v);
}

void _mem_status_rd(_did_info *d, proc_uds_if *u, void *)
{
    uint8_t b = 0;
    octstr *v = octstr_create(&b, 1);
    answer_read(u, d, v, false);
    octstr_destroy(v);
}

// ---------------------------------------------------------- configuration

void _partner_did_rd(_did_info *d, proc_uds_if *u, void *)
{
    octstr *v = file_value(u, d);
    // Missing or non-hex text gives null here, which is answered as zeros and not refused.
    octstr *b = hex_bytes(v);
    octstr_destroy(v);
    answer_read(u, d, b, true);
    octstr_destroy(b);
}

// The timeout DTC of each flag byte.
const char *const flag_dtcs[] = {
    "dtc.PSTimeOut",  "dtc.TCUTimeOut",      "dtc.LDWTimeOut", "dtc.TPMSTimeOut",
    "dtc.ECASTimeOut", "dtc.AVMTimeOut",     "dtc.DCMTimeOut", "dtc.RetarderTimeOut",
    "dtc.BCMTimeOut", "dtc.ABS/EBSTimeOut",  "dtc.GCTTimeOut",
};

// The tab of a DTC is hex text with one byte for each model number, and this sets the byte of one
// model. For model 7, a tab of 0101 and flag 1 it becomes 0101000000000001. Saving is left to the
// caller.
void copy_flag(proc_uds_if *u, const char *dtc, int model, uint8_t flag)
{
    // A DTC that the file does not have has no table to change.
    if (!config_get_config_array(u->ca, octstr_imm(dtc)))
        return;
    octstr *path = octstr_format("%s.tab", dtc);
    octstr *tab = hex_bytes(config_find_value(u->ca, path));
    if (!tab)
        tab = octstr_create("", 0);
    // The tab grows with zeros until index model exists, so octstr_set_char has a byte to change
    // and models in between get a defined 0.
    while (octstr_len(tab) <= model)
        octstr_append_char(tab, 0);
    octstr_set_char(tab, model, flag);
    octstr_binary_to_hex(tab, 1);
    config_set_value(u->ca, path, tab);
    octstr_destroy(tab);
    octstr_destroy(path);
}

void _partner_did_wr(_did_info *d, proc_uds_if *u, void *arg)
{
    const did_data *w = static_cast<const did_data *>(arg);
    if (w->len < d->datalen) {
        wr_nrc(u, UDS_NRC_IMLOIF);
        return;
    }
    log_debug("write configuration information.");
    // The model number is byte 15, so the record needs at least 16 bytes. datalen comes from the
    // configuration file and may be smaller.
    if (d->datalen < 16) {
        log_error("model value error !");
        wr_nrc(u, UDS_NRC_ROOR);
        return;
    }
    const uint8_t *b = w->data;
    int model = b[15];
    log_debug("execute model :%d.", model);
    int from, to;
    // Each model has its own run of flag bytes, from and to included. Models 5 to 9 use the same
    // runs as 0 to 4.
    switch (model) {
    case 0: case 5: from = 0; to = 4; break;
    case 1: case 6: from = 5; to = 5; break;
    case 2: case 7: from = 1; to = 9; break;
    case 3: case 8: from = 2; to = 3; break;
    case 4: case 9: from = 0; to = 6; break;
    default:
        log_error("model value error !");
        wr_nrc(u, UDS_NRC_ROOR);
        return;
    }
    log_debug("start change uds_if_config.xml.");
    // Every flag is checked before any is copied: a refused write leaves the
    // tables as they were (the next save would write a half-applied one).
    bool gct = model == 5 || model == 6;
    // The whole run is checked, including bytes that the copy loop skips: for model 2 a value of 2
    // in byte 5 refuses the write although that byte is never copied.
    for (int i = from; i <= to; i++) {
        if (b[i] > 1) {
            wr_nrc(u, UDS_NRC_ROOR);
            return;
        }
    }
    if (gct && b[10] > 1) {
        wr_nrc(u, UDS_NRC_ROOR);
        return;
    }
    for (int i = from; i <= to; i++) {
        // The run of a model can have gaps. Models 2 and 7 copy bytes 1 to 4 and 7 to 9, models 4
        // and 9 copy 0 to 4 and 6. The index of a byte is also its index in flag_dtcs.
        bool skip = ((model == 2 || model == 7) && (i == 5 || i == 6)) ||
                    ((model == 4 || model == 9) && i == 5);
        if (!skip)
            copy_flag(u, flag_dtcs[i], model, b[i]);
    }
    // Byte 10 lies outside every run, so models 5 and 6 handle it separately, here and in the
    // check above.
    if (gct)
        copy_flag(u, flag_dtcs[10], model, b[10]);
    // The record goes in after the DTC tables and before the save, so one save holds both.
    octstr *h = to_hex(b, d->datalen, 1);
    set_file_value(u, d, h);
    octstr_destroy(h);
    uds_if_save_config(u);
    // The event is posted after the checks and the save, so a refused write never announces a
    // model.
    event_proc_car_model ev{};
    ev.data = static_cast<uint8_t>(model);
    proc_event_post<EVENT_PROC_CAR_MODEL>(u, ev);
    log_info("proc[%s]: send to mcu interact car model,value:%d.size:%d", pname(u), model, 1);
    answer_write(u, d);
}

void _partner_startup(_did_info *d, proc_uds_if *u, void *)
{
    // v is null when the file has no record, and it is passed on like that.
    octstr *v = file_value(u, d);
    uds_if_monitor_model(u, v);
    octstr_destroy(v);
}

// ---------------------------------------------------------- key store

struct key_slot {
    const char *name;
    // The DID under whose val the digest is stored. It must match a row of the table with
    // _md5_did_rd, or the digest could not be read back.
    const char *md5;
    // A negative result means failure, and _key_did_wr turns it into a negative answer.
    int (*store)(int, unsigned char *, int);
};

const key_slot key_slots[] = {
    {"TboxPrivateKey", "TboxPrivateKeyMD5-128", PrivateKeyStoreOps},
    {"TboxCertificate", "TboxCertificateMD5-128", CertificateStoreOps},
    {"CACertificate1", "CACertificate1MD5-128", CACertificateROOTStoreOps},
    {"CACertificate2", "CACertificate2MD5-128", CACertificateDigitalSignatureStoreOps},
};

void _key_did_wr(_did_info *d, proc_uds_if *u, void *arg)
{
    const did_data *w = static_cast<const did_data *>(arg);
    const key_slot *slot = nullptr;
    for (const key_slot &k : key_slots)
        if (strcmp(k.name, d->type) == 0)
            slot = &k;
    if (!slot || w->len < 4) {
        wr_nrc(u, UDS_NRC_IMLOIF);
        return;
    }
    // The data starts with a 4-byte DER header whose last two bytes are the length, high byte
    // first: 30 82 04 A2 means 1186 bytes of content, so n is 1190. This order does not depend on
    // u->isbigend.
    int der_len = w->data[2] << 8 | w->data[3];
    log_debug("Actual der lenth is der_len:%d +4", der_len);
    int n = der_len + 4;
    // Nothing past the request is taken for key bytes.
    if (n > w->len) {
        wr_nrc(u, UDS_NRC_IMLOIF);
        return;
    }
    // The store functions take a writable pointer, and the request is const. A copy of its own can
    // also be wiped afterwards.
    unsigned char *copy = static_cast<unsigned char *>(sysbuf_get(static_cast<size_t>(n)));
    memcpy(copy, w->data, static_cast<size_t>(n));
    int r = slot->store(1, copy, n);
    log_debug("Der lenth is der_len:%d +4", der_len);
    unsigned char md[16];
    // The digest covers the header and the content, n bytes in all. The configuration file
    // receives this digest as hex and not the key bytes.
    if (md5_calc(copy, static_cast<size_t>(n), md)) {
        octstr *h = to_hex(md, 16, 1);
        octstr *path = octstr_format("did.%s.val", slot->md5);
        config_set_value(u->ca, path, h);
        octstr_destroy(path);
        octstr_destroy(h);
        uds_if_save_config(u);
    }
    // The wipe must come before sysbuf_put, after which the memory no longer belongs to this
    // function.
    memset(copy, 0, static_cast<size_t>(n));
    sysbuf_put(copy);
    log_debug("len val :%d", r);
    if (r >= 0)
        answer_write(u, d);
    else
        wr_nrc(u, UDS_NRC_ROOR);
}

void _md5_did_rd(_did_info *d, proc_uds_if *u, void *)
{
    octstr *v = file_value(u, d);
    octstr *b = hex_bytes(v);
    octstr_destroy(v);
    answer_read(u, d, b, true);
    octstr_destroy(b);
}

// ---------------------------------------------------------- configuration-only

void _stand_did_rd(_did_info *d, proc_uds_if *u, void *)
{
    // The value is read from the file once and then kept in d->val, which _stand_did_wr replaces
    // on a write. It is plain text, not hex. If the file has none either, the answer is all zeros.
    if (!d->val)
        d->val = file_value(u, d);
    answer_read(u, d, d->val, true);
}

void _stand_did_wr(_did_info *d, proc_uds_if *u, void *arg)
{
    const did_data *w = static_cast<const did_data *>(arg);
    if (w->len < d->datalen) {
        wr_nrc(u, UDS_NRC_IMLOIF);
        return;
    }
    // Trailing zeros stay out of the file (the read pads them back); any
    // other byte the file cannot hold would make it unreadable.
    int n = d->datalen;
    // With datalen 6, the data "AB" and four zeros is stored as "AB". A zero between other bytes
    // remains and is refused by storable_text, and data of zeros alone becomes an empty value.
    while (n > 0 && w->data[n - 1] == 0)
        n--;
    octstr *v = octstr_create(w->data, n);
    if (!storable_text(v)) {
        octstr_destroy(v);
        wr_nrc(u, UDS_NRC_GPF);
        return;
    }
    set_file_value(u, d, v);
    // d->val takes over v, so v is not destroyed here. The old value goes only after the new text
    // has passed its check, and a refused write keeps it.
    octstr_destroy(d->val);
    d->val = v;
    uds_if_save_config(u);
    answer_write(u, d);
}

// ---------------------------------------------------------- the table

#define ROW(name, pro, rd, wr) {name, nullptr, 0, 0, pro, rd, wr}
// The columns after the name are hook, read and write, and a null read or write function refuses
// that service. Number and length are 0 here and come from the array of the same name in the
// configuration file. Until then a DID cannot be found by its code.
const _did_info stac_dids[] = {
    ROW("ConfigurationInformation", _partner_startup, _partner_did_rd, _partner_did_wr),
    ROW("DataInformationFieldVersion", nullptr, _static_did_rd, nullptr),
    ROW("OEMPartNumber", nullptr, _static_did_rd, nullptr),
    ROW("Calibrationsoftwareinformation", nullptr, _static_did_rd, nullptr),
    ROW("TesterSeriesNumber", nullptr, _static_did_rd, _static_did_wr),
    ROW("HardwareNumber", nullptr, _static_did_rd, nullptr),
    ROW("HardwareVersionNumber", nullptr, _static_did_rd, nullptr),
    ROW("SoftwareNumber", nullptr, _static_did_rd, nullptr),
    ROW("SoftwareVersionNumber", nullptr, _static_did_rd, nullptr),
    ROW("vin", nullptr, _static_did_rd, _static_did_wr),
    ROW("vyk.rild.apn1.value", nullptr, _static_did_rd, _static_did_wr),
    ROW("RemoteAddress", nullptr, _static_did_rd, _static_did_wr),
    ROW("modem.imsi", nullptr, _static_did_rd, nullptr),
    ROW("remote.rootKey", nullptr, _rootkey_iv_rd, _rootkey_iv_wr),
    ROW("remote.iv", nullptr, _rootkey_iv_rd, _rootkey_iv_wr),
    ROW("local.rootKey", nullptr, _rootkey_iv_rd, _rootkey_iv_wr),
    ROW("local.iv", nullptr, _rootkey_iv_rd, _rootkey_iv_wr),
    ROW("ModemDiconnectTme", _time_did_wr, _lasttime_did_rd, nullptr),
    ROW("ModulePoweronTime", _time_did_wr, _time_did_rd, nullptr),
    ROW("ModuleLastSleepTime", _time_did_wr, _lasttime_did_rd, nullptr),
    ROW("TimeNow", nullptr, _time_did_rd, _timenow_did_wr),
    ROW("ProgrammingDate", _time_svn_get, _lasttime_did_rd, _date_did_wr),
    ROW("ECUInstallDate", nullptr, _lasttime_did_rd, _date_did_wr),
    ROW("DataUsage", nullptr, _data_usage_rd, nullptr),
    ROW("DataLeft", nullptr, _data_left_rd, nullptr),
    ROW("MemmoryUsage", nullptr, _mem_usage_rd, nullptr),
    ROW("MemmoryStatus", nullptr, _mem_status_rd, nullptr),
    ROW("GpsStatus", nullptr, _status_did_rd, nullptr),
    ROW("ModemStatus", nullptr, _status_did_rd, nullptr),
    ROW("WlanStatus", nullptr, _status_did_rd, nullptr),
    ROW("TboxPrivateKey", nullptr, nullptr, _key_did_wr),
    ROW("TboxCertificate", nullptr, nullptr, _key_did_wr),
    ROW("CACertificate1", nullptr, nullptr, _key_did_wr),
    ROW("CACertificate2", nullptr, nullptr, _key_did_wr),
    ROW("TboxPrivateKeyMD5-128", nullptr, _md5_did_rd, nullptr),
    ROW("TboxCertificateMD5-128", nullptr, _md5_did_rd, nullptr),
    ROW("CACertificate1MD5-128", nullptr, _md5_did_rd, nullptr),
    ROW("CACertificate2MD5-128", nullptr, _md5_did_rd, nullptr),
    ROW("vyk.rild.apn2.value", nullptr, _static_did_rd, _static_did_wr),
    {nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr},
};
#undef ROW
static_assert(sizeof stac_dids / sizeof stac_dids[0] == 40, "39 built-in DIDs and the end row");

// Names whose data is a secret: never logged, never dumped.
const char *const secret_dids[] = {
    "remote.rootKey", "remote.iv",       "local.rootKey",  "local.iv",
    "TboxPrivateKey", "TboxCertificate", "CACertificate1", "CACertificate2",
};

// The same _did_info objects are in two lists: types_hl holds them by name, did_hl by number. A
// DID can be in the first and not in the second.
_did_info *find_type(proc_uds_if *u, const char *name)
{
    return static_cast<_did_info *>(hashlist_find_string(u->types_hl, name));
}

_did_info *find_code(proc_uds_if *u, int code)
{
    // did_hl is created by the first uds_if_did_load, so a request before that finds no DID.
    return u->did_hl ? static_cast<_did_info *>(hashlist_find_int(u->did_hl, code)) : nullptr;
}

void run_hook(proc_uds_if *u, const char *name, void *arg)
{
    // The pointer comparison below catches two cases: a DID that was never loaded, and one whose
    // number another DID has taken over.
    _did_info *d = find_type(u, name);
    // Only a DID of the file is kept up.
    if (d && d->pro_func && find_code(u, d->code) == d)
        d->pro_func(d, u, arg);
}

// The cached value of a status DID, created with n zero bytes.
octstr *status_val(proc_uds_if *u, const char *name, int n)
{
    // The result still belongs to the DID, and callers change its bytes in place. The length n
    // matters only at creation, so callers for the same DID must pass the same n.
    _did_info *d = find_type(u, name);
    if (!d)
        return nullptr;
    if (!d->val) {
        d->val = octstr_create("", 0);
        for (int i = 0; i < n; i++)
            octstr_append_char(d->val, 0);
    }
    return d->val;
}

struct load_ctx {
    proc_uds_if *u;
};

int load_one(octstr *name, void *value, void *arg)
{
    proc_uds_if *u = static_cast<load_ctx *>(arg)->u;
    config_array *a = static_cast<config_array *>(value);
    uint32_t code;
    // An array without a readable hex code is passed over, and the others still load.
    if (config_get_value_hex(a, octstr_imm("code"), &code) != 0)
        return 0;
    // A missing length, or one outside 0 to 4096, leaves the default of 4. Zero is kept for a
    // built-in DID but becomes 4 for a new one.
    int datalen = 4;
    int dl;
    if (config_get_value_int(a, octstr_imm("datalen"), &dl) == 0 && dl >= 0 && dl <= 4096)
        datalen = dl;
    const char *n = octstr_get_cstr(name);
    _did_info *d = find_type(u, n);
    if (!d) {
        if (datalen == 0)
            datalen = 4;
        d = sysbuf_new<_did_info>();
        // A DID unknown to the table is made from the file alone. It needs its own copy of the
        // name, while the built-in ones point to the literals of the table.
        d->type = util_str_copy(n);
        d->val = config_get_value(a, octstr_imm("val"));
        octstr *rw = config_find_value(a, octstr_imm("rw"));
        // The letters in rw choose the services: "r" gives reading, "w" writing, "rw" both.
        if (rw) {
            if (octstr_search_char(rw, 'r', 0) >= 0)
                d->rd_func = _stand_did_rd;
            if (octstr_search_char(rw, 'w', 0) >= 0)
                d->wr_func = _stand_did_wr;
            if (!d->val) {
                d->val = octstr_create("", 0);
                for (int i = 0; i < datalen; i++)
                    octstr_append_char(d->val, 0);
            }
        }
        hashlist_add_string(u->types_hl, d, n);
    } else if (find_code(u, d->code) == d) {
        // On a repeated load the number may change, so the entry under the old number is removed
        // first. Otherwise the DID would still answer to it.
        hashlist_remove_int(u->did_hl, d->code);
    }
    // A DID has two bytes on the wire, so higher bits are dropped: 0x1F190 becomes 0xF190.
    d->code = static_cast<uint16_t>(code & 0xFFFF);
    d->datalen = static_cast<uint16_t>(datalen);
    // Whatever value this number had, each load replaces it with datalen zero bytes.
    if (d->code == 0x1010) {
        octstr_destroy(d->val);
        d->val = octstr_create("", 0);
        for (int i = 0; i < d->datalen; i++)
            octstr_append_char(d->val, 0);
    }
    // A later array of the same number stands in its place.
    _did_info *old = find_code(u, d->code);
    // Only the entry by number is removed. The displaced DID stays in types_hl, so find_type still
    // returns it, but run_hook passes it over.
    if (old)
        hashlist_remove_int(u->did_hl, d->code);
    hashlist_add_int(u->did_hl, d, d->code);
    return 0;
}

}  // namespace

void uds_if_did_types_add(proc_uds_if *u)
{
    for (const _did_info *r = stac_dids; r->type; r++) {
        // Loading writes number, length and value into the DID, so each instance gets its own
        // copies of the constant rows. This must run before uds_if_did_load, which would otherwise
        // take a built-in name for a new DID and give it the _stand functions.
        _did_info *d = sysbuf_new<_did_info>();
        *d = *r;
        hashlist_add_string(u->types_hl, d, r->type);
    }
}

void uds_if_did_load(proc_uds_if *u, config_array *dids)
{
    // A second load keeps the list and updates it, so DIDs absent from the new array remain.
    if (!u->did_hl)
        u->did_hl = hashlist_create();
    load_ctx c{u};
    config_get_array_iter(dids, load_one, &c);
}

void uds_if_did_startup(proc_uds_if *u)
{
    // Goes through run_hook, so it has an effect only after the DIDs have been loaded.
    run_hook(u, "ConfigurationInformation", nullptr);
}

int uds_if_did_is_secret(proc_uds_if *u, int code)
{
    // The number is turned into a name before the comparison, so a secret stays one when the file
    // gives it another number. An unknown number counts as not secret.
    _did_info *d = find_code(u, code);
    if (!d)
        return 0;
    for (const char *s : secret_dids)
        if (strcmp(s, d->type) == 0)
            return 1;
    return 0;
}

void _uds_if_RDID(proc_uds_if *u, const uint8_t *req, int len)
{
    if (len < 2) {
        rd_nrc(u, UDS_NRC_IMLOIF);
        return;
    }
    // req starts at the DID, behind the service byte. An unknown DID and one without a read
    // function get the same negative answer.
    _did_info *d = find_code(u, uds_if_get16(u, req));
    if (!d || !d->rd_func) {
        rd_nrc(u, UDS_NRC_IMLOIF);
        return;
    }
    d->rd_func(d, u, nullptr);
}

void _uds_if_WDID(proc_uds_if *u, const uint8_t *req, int len)
{
    if (len < 2) {
        wr_nrc(u, UDS_NRC_IMLOIF);
        return;
    }
    _did_info *d = find_code(u, uds_if_get16(u, req));
    if (!d || !d->wr_func) {
        wr_nrc(u, UDS_NRC_IMLOIF);
        return;
    }
    // The data points into the request and is not copied, so a write function must not keep it
    // after returning. Its length can be 0, and each write function has to deal with that itself.
    did_data w{req + 2, len - 2};
    d->wr_func(d, u, &w);
}

void uds_if_did_powermode(proc_uds_if *u, int on, time_t now)
{
    // Switching off records the sleep time and nothing else; u->powertime keeps the last power-on.
    if (!on) {
        run_hook(u, "ModuleLastSleepTime", &now);
        return;
    }
    u->powertime = now;
    run_hook(u, "ModulePoweronTime", &now);
    run_hook(u, "ProgrammingDate", nullptr);
    _did_info *w = find_type(u, "WlanStatus");
    // Starts the WLAN status at 1, but keeps a status that uds_if_did_wlan has already reported.
    if (w && !w->val) {
        uint8_t one = 1;
        w->val = octstr_create(&one, 1);
    }
}

void uds_if_did_time_shift(proc_uds_if *u, time_t diff)
{
    // Memory and file are moved together: the read takes u->powertime, and the hook rewrites the
    // stored record from the shifted time.
    u->powertime += diff;
    time_t t = u->powertime;
    run_hook(u, "ModulePoweronTime", &t);
}

void uds_if_did_remote(proc_uds_if *u, int status, time_t now)
{
    // ModemStatus has two bytes: the first is the state of the connection, the second the signal
    // from uds_if_did_modem_rssi. Each function changes its own byte and leaves the other.
    octstr *v = status_val(u, "ModemStatus", 2);
    if (v)
        octstr_set_char(v, 0, status == REMOTE_STATUS_CONNED ? 1 : 0);
    // Any state but connected clears the byte, while the time is recorded for a disconnect alone.
    if (status == REMOTE_STATUS_DISCONNECT)
        run_hook(u, "ModemDiconnectTme", &now);
}

void uds_if_did_gps_status(proc_uds_if *u, int status)
{
    // GpsStatus is built the same way: the fix in the first byte, the satellites in view in the
    // second.
    octstr *v = status_val(u, "GpsStatus", 2);
    if (v)
        octstr_set_char(v, 0, status == GPS_STATUS_LOCATED ? 1 : 0);
}

void uds_if_did_gps_view(proc_uds_if *u, int view_sat_num)
{
    octstr *v = status_val(u, "GpsStatus", 2);
    if (v)
        octstr_set_char(v, 1, view_sat_num & 0xFF);
}

void uds_if_did_modem_rssi(proc_uds_if *u, int rssi)
{
    octstr *v = status_val(u, "ModemStatus", 2);
    // The low byte is kept, so a negative value goes out in two's complement: -70 becomes 0xBA.
    if (v)
        octstr_set_char(v, 1, rssi & 0xFF);
}

void uds_if_did_wlan(proc_uds_if *u, int dev_err)
{
    _did_info *d = find_type(u, "WlanStatus");
    if (!d)
        return;
    // A positive dev_err gives 0, and zero or a negative one gives 1. The value is a single byte
    // and is replaced as a whole.
    uint8_t b = dev_err > 0 ? 0 : 1;
    octstr_destroy(d->val);
    d->val = octstr_create(&b, 1);
}
