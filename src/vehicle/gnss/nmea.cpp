// NMEA 0183 decoding. The receiver is an outside device: every field is
// checked before it is stored, nothing is read past the sentence (NUL bytes
// are ordinary bytes here) and numbers are plain decimal text, so "nan",
// "inf" or exponents never slip past a range check.
#include <cstdlib>
#include <cstring>

#include "base/octstr.h"
#include "vehicle/gnss/nmea.h"

namespace {

// One comma-separated field: [p, p + len).
struct field {
    const char *p;
    size_t len;
};

// Walks the fields of one sentence, from after "$ttSSS," up to the '*' or
// the end of the sentence.
struct fields {
    // Both pointers lead into the caller's sentence and cur never passes end, so a walk is valid
    // only while that buffer stays unchanged.
    const char *cur;
    const char *end;
    // Set once the last field has been handed out. The position alone can't tell this, because a
    // trailing comma leaves one empty field to come: "5," gives "5", then an empty field, then
    // false.
    bool done;

    // The next field; false when the sentence has no more.
    bool next(field &f)
    {
        if (done)
            return false;
        const char *s = cur;
        while (cur < end && *cur != ',')
            cur++;
        f.p = s;
        f.len = static_cast<size_t>(cur - s);
        if (cur < end)
            cur++;      // the comma
        else
            done = true;
        return true;
    }
};

fields fields_of(const char *data, size_t len)
{
    // Too short to hold the header: the walker starts out done, so the first next() fails and no
    // pointer beyond the data is formed.
    if (len < 7)
        return fields{data, data, true};
    // The payload ends at the first '*' or line end.
    const char *end = data + len;
    // Stopping at '*' keeps the checksum out of the last field: "A*5C" reads as "A", which the
    // one-character test in next_is depends on.
    for (const char *q = data + 7; q < end; q++)
        if (*q == '*' || *q == '\r' || *q == '\n') {
            end = q;
            break;
        }
    return fields{data + 7, end, false};
}

// A plain range test, which takes negative char values without the undefined behaviour isdigit has
// for them.
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Results of reading a number.
enum num_res { NUM_BAD = -1, NUM_EMPTY = 0, NUM_OK = 1 };

// [+-]digits[.digits] (digits on at least one side of the point), at most
// 31 characters.
num_res read_number(const field &f, double *out, bool allow_sign = true)
{
    // Empty is a result of its own with *out at 0, and the caller decides what it means:
    // next_range accepts it, decode_coord does not.
    if (f.len == 0) {
        *out = 0;
        return NUM_EMPTY;
    }
    // 31 characters and the closing NUL just fill the 32-byte buffer below.
    if (f.len > 31)
        return NUM_BAD;
    size_t i = 0;
    if (allow_sign && (f.p[0] == '-' || f.p[0] == '+'))
        i++;
    size_t digits = 0, dots = 0;
    for (; i < f.len; i++) {
        if (is_digit(f.p[i]))
            digits++;
        else if (f.p[i] == '.' && dots == 0)
            dots++;
        else
            return NUM_BAD;
    }
    // Turns away "+", "." and "-.", which pass the loop yet hold no number.
    if (digits == 0)
        return NUM_BAD;
    // strtod needs a terminated string, and the field has no NUL of its own, so it is copied
    // first.
    char buf[32];
    memcpy(buf, f.p, f.len);
    buf[f.len] = '\0';
    *out = strtod(buf, nullptr);
    return NUM_OK;
}

// Unsigned decimal digits only, at most 9 of them.
num_res read_uint(const field &f, unsigned *out)
{
    if (f.len == 0) {
        *out = 0;
        return NUM_EMPTY;
    }
    // Nine digits make at most 999999999, which fits a 32-bit unsigned, so the sum below can't
    // overflow.
    if (f.len > 9)
        return NUM_BAD;
    unsigned v = 0;
    for (size_t i = 0; i < f.len; i++) {
        if (!is_digit(f.p[i]))
            return NUM_BAD;
        v = v * 10 + static_cast<unsigned>(f.p[i] - '0');
    }
    *out = v;
    return NUM_OK;
}

// The caller must have checked that both characters are digits; "07" gives 7.
unsigned two_digits(const char *p)
{
    return static_cast<unsigned>(p[0] - '0') * 10 + static_cast<unsigned>(p[1] - '0');
}

// hhmmss followed by optional fractions; an empty field is skipped.
bool decode_time(const field &f, utc_type *utc)
{
    if (f.len == 0)
        return true;
    // The longest form taken is hhmmss.sss, ten characters.
    if (f.len < 6 || f.len > 10)
        return false;
    for (size_t i = 0; i < 6; i++)
        if (!is_digit(f.p[i]))
            return false;
    if (f.len > 6) {
        if (f.p[6] != '.')
            return false;
        for (size_t i = 7; i < f.len; i++)
            if (!is_digit(f.p[i]))
                return false;
    }
    // Nothing is stored before every check has passed, so a refused time leaves utc as it was.
    // 235958.50 gives 23, 59 and 58; the fraction is checked but dropped.
    unsigned h = two_digits(f.p), m = two_digits(f.p + 2), s = two_digits(f.p + 4);
    if (h > 23 || m > 59 || s > 59)
        return false;
    utc->hour = static_cast<uint16_t>(h);
    utc->minute = static_cast<uint16_t>(m);
    utc->second = static_cast<uint16_t>(s);
    return true;
}

// ddmmyy; an empty field keeps the previous date.
bool decode_date(const field &f, utc_type *utc)
{
    if (f.len == 0)
        return true;
    if (f.len != 6)
        return false;
    for (size_t i = 0; i < 6; i++)
        if (!is_digit(f.p[i]))
            return false;
    // 130524 gives day 13, month 5 and year 24, which is stored as 2024.
    unsigned d = two_digits(f.p), mo = two_digits(f.p + 2), y = two_digits(f.p + 4);
    // A day or month of 0 would be carried into another month by mktime.
    if (d == 0 || d > 31 || mo == 0 || mo > 12 || y == 0)
        return false;
    utc->day = static_cast<uint16_t>(d);
    utc->month = static_cast<uint16_t>(mo);
    utc->year = static_cast<uint16_t>(2000 + y);
    return true;
}

// (d)ddmm.mmmm and its direction; an empty pair is skipped.
bool decode_coord(const field &v, const field &dir, size_t max_len, double limit, bool inclusive,
                  char pos, char neg, double *out, uint8_t *out_dir)
{
    // Success here leaves *out and *out_dir with their former values. If just one of the two is
    // empty, the checks below fail.
    if (v.len == 0 && dir.len == 0)
        return true;
    if (v.len > max_len || dir.len != 1 || (dir.p[0] != pos && dir.p[0] != neg))
        return false;
    double raw;
    // A sign is refused because the direction letter carries it.
    if (read_number(v, &raw, false) != NUM_OK)
        return false;
    // Dropping the last two integer digits leaves the degrees: 3112.3456 gives deg 31, the rest
    // 12.3456 / 60 is 0.20576, and val becomes 31.20576, stored negative for the neg letter.
    double deg = static_cast<double>(static_cast<long>(raw / 100));
    double val = deg + (raw - deg * 100) / 60.0;
    if (inclusive ? val > limit : val >= limit)
        return false;
    *out = dir.p[0] == neg ? -val : val;
    *out_dir = static_cast<uint8_t>(dir.p[0]);
    return true;
}

// Both fields are taken before either is judged, which leaves the cursor at the field after the
// direction. Exactly 90 degrees is accepted.
bool decode_lat(fields &fs, struct lat_type *lat)
{
    field v, d;
    if (!fs.next(v) || !fs.next(d))
        return false;
    return decode_coord(v, d, 12, 90.0, true, 'N', 'S', &lat->lat, &lat->dir);
}

// Works as decode_lat does, but the limit is open: 180 is refused in either direction.
bool decode_lon(fields &fs, struct lon_type *lon)
{
    field v, d;
    if (!fs.next(v) || !fs.next(d))
        return false;
    return decode_coord(v, d, 13, 180.0, false, 'E', 'W', &lon->lon, &lon->dir);
}

// A missing field fails, while an empty one succeeds and leaves utc unchanged.
bool next_time(fields &fs, utc_type *utc)
{
    field f;
    return fs.next(f) && decode_time(f, utc);
}

// The next field is exactly the character c.
bool next_is(fields &fs, char c)
{
    field f;
    return fs.next(f) && f.len == 1 && f.p[0] == c;
}

// A number field with lo <= x (< or <=) hi; empty reads as 0.
bool next_range(fields &fs, double lo, double hi, bool hi_open, double *out)
{
    field f;
    // An empty field goes on with *out at 0, and that 0 must still lie within the range.
    if (!fs.next(f) || read_number(f, out) == NUM_BAD)
        return false;
    if (*out < lo)
        return false;
    return hi_open ? *out < hi : *out <= hi;
}

// Passes over a field, such as a unit letter, without looking at it, but still fails when the
// sentence has ended.
bool skip(fields &fs)
{
    field f;
    return fs.next(f);
}

// Above anything read_number can return, since 31 digits stay below 1e31, so passing it leaves the
// range open at the top.
constexpr double NO_LIMIT = 1e300;

// Every call in the || chains advances the cursor, so their order must follow the sentence: time,
// status, latitude, longitude, speed, course, date. st is cleared first and set last, so it is 1
// only after a full pass. After a failure, the values stored before the bad field stay in the
// record, so readers must look at st first.
int decode_rmc(gps_rmc_type *r, fields &fs)
{
    r->st = 0;
    double speed, course;
    if (!next_time(fs, &r->utc) || !next_is(fs, 'A') || !decode_lat(fs, &r->lat_type) ||
        !decode_lon(fs, &r->lon_type) || !next_range(fs, 0, NO_LIMIT, false, &speed))
        return 0;
    // Knots to km/h: 10 becomes 18.52.
    r->speed = static_cast<float>(speed * 1.852);
    if (!next_range(fs, 0, 360, true, &course))
        return 0;
    r->course = static_cast<float>(course);
    field date;
    if (!fs.next(date) || !decode_date(date, &r->utc))
        return 0;
    r->st = 1;
    return 1;
}

// Keeps st the way decode_rmc does: cleared on entry, set only when the last needed field has
// passed.
int decode_gga(gps_gga_type *g, fields &fs)
{
    g->st = 0;
    if (!next_time(fs, &g->utc) || !decode_lat(fs, &g->lat_type) || !decode_lon(fs, &g->lon_type))
        return 0;
    field q;
    // Only fix quality 1, 2 or 3 goes on. A 0, meaning no fix, ends here with st at 0, although
    // the time and any position have been stored.
    if (!fs.next(q) || q.len != 1 || (q.p[0] != '1' && q.p[0] != '2' && q.p[0] != '3'))
        return 0;
    field n;
    unsigned used;
    if (!fs.next(n) || read_uint(n, &used) == NUM_BAD || used > 12)
        return 0;
    g->use_sat_num = static_cast<uint8_t>(used);
    double v;
    if (!next_range(fs, 0, NO_LIMIT, false, &v))
        return 0;
    g->hdop = static_cast<float>(v);
    if (!next_range(fs, -1000, 10000, false, &v))
        return 0;
    g->altitude = static_cast<float>(v);
    // The skipped field is the altitude's unit letter.
    if (!skip(fs) || !next_range(fs, -10000, 100000, false, &v))
        return 0;
    g->antenna_elevation = static_cast<float>(v);
    g->st = 1;
    return 1;
}

int decode_gsa(gps_gsa_type *g, fields &fs)
{
    g->st = 0;
    field f;
    if (!fs.next(f))
        return 0;
    // The character itself is kept, not a number; an empty field gives 0.
    g->mode = f.len ? static_cast<uint8_t>(f.p[0]) : 0;
    if (!fs.next(f) || f.len != 1 || (f.p[0] != '2' && f.p[0] != '3'))
        return 0;
    memset(g->channel, 0, sizeof g->channel);
    for (int i = 0; i < 12; i++) {
        unsigned id;
        if (!fs.next(f))
            return 0;
        num_res r = read_uint(f, &id);
        // One id above 32 rejects the whole sentence. An unused channel is an empty field and
        // reads as 0.
        if (r == NUM_BAD || id > 32)
            return 0;
        g->channel[i] = static_cast<uint8_t>(id);
    }
    if (!next_range(fs, 0, NO_LIMIT, false, &g->pdop) ||
        !next_range(fs, 0, NO_LIMIT, false, &g->hdop) ||
        !next_range(fs, 0, NO_LIMIT, false, &g->vdop))
        return 0;
    g->st = 1;
    return 1;
}

// Each number is followed by its unit letter, so a skip stands between the values. The order is
// true course, magnetic course, speed in knots, speed in km/h.
int decode_vtg(gps_vtg_type *v, fields &fs)
{
    v->st = 0;
    double x;
    if (!next_range(fs, 0, 360, true, &x))
        return 0;
    v->t_course = static_cast<float>(x);
    if (!skip(fs) || !next_range(fs, 0, 360, true, &x))
        return 0;
    v->m_course = static_cast<float>(x);
    if (!skip(fs) || !next_range(fs, 0, NO_LIMIT, false, &x))
        return 0;
    v->n_speed = static_cast<float>(x);
    if (!skip(fs) || !next_range(fs, 0, NO_LIMIT, false, &x))
        return 0;
    v->k_speed = static_cast<float>(x);
    // The last unit field must be present too, so a sentence cut off after the final number is
    // refused.
    if (!skip(fs))
        return 0;
    v->st = 1;
    return 1;
}

// Here the position comes before the time and the status, unlike in RMC and GGA.
int decode_gll(gps_gll_type *g, fields &fs)
{
    // Its validity is not cleared first: nothing reads it.
    if (!decode_lat(fs, &g->lat_type) || !decode_lon(fs, &g->lon_type) ||
        !next_time(fs, &g->utc) || !next_is(fs, 'A'))
        return g->st;
    g->st = 1;
    return 1;
}

bool single_digit(const field &f, unsigned *out)
{
    if (f.len != 1 || !is_digit(f.p[0]))
        return false;
    *out = static_cast<unsigned>(f.p[0] - '0');
    return true;
}

// A satellite list spans several sentences of up to four satellites each. They gather in gsv_tmp,
// and gsv keeps its previous contents until the sentence whose number equals the total arrives;
// only that one returns 1.
int decode_gsv(gps_nmea_type *rec, fields &fs)
{
    gps_gsv_type *t = &rec->gsv_tmp;
    field f;
    unsigned total, number, view;
    if (!fs.next(f) || !single_digit(f, &total) || !fs.next(f) || !single_digit(f, &number))
        return 0;
    // A sentence number 0 would fill the slots before sats.
    if (number == 0)
        return 0;
    // The first sentence of a list clears what the previous list left behind.
    if (number == 1)
        memset(t, 0, sizeof *t);
    t->st = 0;
    t->bag_num = static_cast<uint8_t>(total);
    // Capping view at 12 keeps slot within the 16 entries of sats, even for sentence number 9.
    if (!fs.next(f) || read_uint(f, &view) == NUM_BAD || view > 12)
        return 0;
    t->view_sat_num = static_cast<uint8_t>(view);
    // Sentence 2 with view 7 fills slots 4, 5 and 6: it starts at (2 - 1) * 4 and stops at view.
    for (unsigned slot = (number - 1) * 4; slot < number * 4 && slot < view; slot++) {
        sats_type *s = &t->sats[slot];
        unsigned id, el, az, snr;
        // Running out of fields just ends the loop and keeps what was read, while a malformed
        // field rejects the sentence.
        if (!fs.next(f))
            break;
        if (read_uint(f, &id) == NUM_BAD || id > 0xFFFF)
            return 0;
        s->id = static_cast<uint16_t>(id);
        if (!fs.next(f))
            break;
        if (read_uint(f, &el) == NUM_BAD || el > 90)
            return 0;
        s->elevation = static_cast<uint16_t>(el);
        if (!fs.next(f))
            break;
        if (read_uint(f, &az) == NUM_BAD || az > 0xFFFF)
            return 0;
        s->azimuth = static_cast<uint16_t>(az);
        if (!fs.next(f))
            break;
        if (read_uint(f, &snr) == NUM_BAD || snr > 0xFFFF)
            return 0;
        s->snr = static_cast<uint16_t>(snr);
    }
    if (number == total) {
        t->st = 1;
        rec->gsv = *t;
        return 1;
    }
    return 0;
}

}  // namespace

void gps_nmea_init(gps_nmea_type *record)
{
    if (record)
        memset(record, 0, sizeof *record);
}

// The two characters after '$' name the talker and are passed over, so GPRMC and GNRMC reach the
// same decoder. The length test must come first, as it covers the reads of data[0] and data[6].
// The checksum is not looked at here; gps_buf_process verifies it before calling.
int gps_msg_pro_data(gps_nmea_type *record, const char *data, size_t len)
{
    if (!record || !data || len < 7 || data[0] != '$' || data[6] != ',')
        return -1;
    const char *type = data + 3;
    fields fs = fields_of(data, len);
    if (memcmp(type, "RMC", 3) == 0)
        return decode_rmc(&record->rmc, fs);
    if (memcmp(type, "GGA", 3) == 0)
        return decode_gga(&record->gga, fs);
    if (memcmp(type, "GSA", 3) == 0)
        return decode_gsa(&record->gsa, fs);
    if (memcmp(type, "VTG", 3) == 0)
        return decode_vtg(&record->vtg, fs);
    if (memcmp(type, "GLL", 3) == 0)
        return decode_gll(&record->gll, fs);
    if (memcmp(type, "GSV", 3) == 0)
        return decode_gsv(record, fs);
    return -1;
}

int gps_msg_pro(gps_nmea_type *record, const octstr *sentence)
{
    if (!record || !sentence || !sentence->data)
        return -1;
    return gps_msg_pro_data(record, reinterpret_cast<const char *>(sentence->data),
                            static_cast<size_t>(sentence->len));
}

namespace {
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
}  // namespace

int gps_nmea_check(const char *data, size_t len)
{
    // Positions count back from the closing carriage return. "$A*41\r" has length 6, so '*' is at
    // 2, the digits are at 3 and 4, and the sum over "A" is 0x41, a match.
    if (!data || len < 5 || data[0] != '$' || data[len - 4] != '*')
        return 0;
    int hi = hex_value(data[len - 3]), lo = hex_value(data[len - 2]);
    if (hi < 0 || lo < 0)
        return 0;
    unsigned char sum = 0;
    for (size_t i = 1; i < len - 4; i++)
        sum ^= static_cast<unsigned char>(data[i]);
    return sum == ((hi << 4) | lo) ? 1 : 0;
}

octstr *gps_buf_create()
{
    octstr *buf = octstr_create(nullptr, GPS_BUF_MAX);
    octstr_truncate(buf, 0);
    return buf;
}

void gps_buf_append(octstr *buf, const void *data, long len)
{
    if (!buf || !data || len <= 0)
        return;
    // Only the newest GPS_BUF_MAX bytes of such a block can stay. The excess computed next then
    // equals all that buf holds, so the old content goes entirely.
    if (len >= GPS_BUF_MAX) {
        data = static_cast<const char *>(data) + (len - GPS_BUF_MAX);
        len = GPS_BUF_MAX;
    }
    // Room is made before appending, so the length never passes the limit: with 4000 bytes held
    // and 200 arriving, the oldest 104 go.
    long over = octstr_len(buf) + len - GPS_BUF_MAX;
    if (over > 0)
        octstr_delete(buf, 0, over);
    octstr_append_data(buf, data, len);
}

int gps_buf_process(octstr *buf, gps_nmea_type *record)
{
    int decoded = 0;
    long pos = 0;   // what is consumed so far; deleted once at the end
    long len = octstr_len(buf);
    // d points into buf, so buf must not change inside the loop; pos records the progress instead.
    const char *d = reinterpret_cast<const char *>(buf->data);
    while (pos < len) {
        const char *dollar = static_cast<const char *>(memchr(d + pos, '$', len - pos));
        if (!dollar) {
            pos = len;
            break;
        }
        long start = dollar - d;
        long window = len - start < GPS_SENTENCE_BOUND ? len - start : GPS_SENTENCE_BOUND;
        const char *cr = static_cast<const char *>(memchr(dollar, '\r', window));
        if (!cr) {
            // The window is short only because the data ends here, so the carriage return may
            // still arrive.
            if (window < GPS_SENTENCE_BOUND) {
                pos = start;   // a partial sentence: wait for the rest
                break;
            }
            // Never closed within a sentence's length: noise. Go on at the
            // next '$'.
            pos = start + 1;
            continue;
        }
        // The length includes the carriage return, which gps_nmea_check counts back from. pos
        // moves on whether or not the check passes, so a bad sentence is not tried again; a line
        // feed after it is passed over in the search for the next '$'.
        size_t slen = static_cast<size_t>(cr - dollar) + 1;
        pos = start + static_cast<long>(slen);
        if (gps_nmea_check(dollar, slen)) {
            gps_msg_pro_data(record, dollar, slen);
            // Counts sentences with a good checksum, including those whose type or fields the
            // decoder turns down.
            decoded++;
        }
    }
    if (pos > 0)
        octstr_delete(buf, 0, pos);
    return decoded;
}
