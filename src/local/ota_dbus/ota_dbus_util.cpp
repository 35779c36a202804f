/*
 * Checks and cuts text one UTF-8 character at a time, packs a CAN frame into a fixed record, and
 * steps two small state machines. Nothing is kept here between calls: the battery and display
 * steps work on counters the caller owns and must pass in again each time.
 */
#include "local/ota_dbus/ota_dbus_util.h"

#include <cstdlib>
#include <cstring>

#include "base/can_data.h"
#include "base/octstr.h"
#include "runtime/event_types.h"

namespace {

// The length of the character at s (n bytes left), or 0 when it is not one.
size_t utf8_char(const unsigned char *s, size_t n)
{
    // Needs n to be at least 1; both callers loop only while bytes remain.
    unsigned char c = s[0];
    if (c == 0)
        return 0;
    if (c < 0x80)
        return 1;
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // Checked before the continuation bytes are read, so a character cut off at the end is refused
    // without reading past n.
    if (len > n)
        return 0;
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // overlong forms, surrogates and beyond Unicode
    static const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    // C0 80 decodes to 0, below the two-byte minimum 0x80, so it is refused.
    if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

void put_le32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

bool dbus_text_valid(const char *s, size_t n)
{
    if (!s)
        return false;
    const auto *u = reinterpret_cast<const unsigned char *>(s);
    for (size_t i = 0; i < n;) {
        size_t l = utf8_char(u + i, n - i);
        if (!l)
            return false;
        i += l;
    }
    return true;
}

bool dbus_text_prepare(const char *s, size_t n, std::string *out)
{
    if (!dbus_text_valid(s, n))
        return false;
    const auto *u = reinterpret_cast<const unsigned char *>(s);
    size_t end = 0;
    while (end < n) {
        // Cannot be 0 here, as the whole text was validated first; a 0 would loop forever.
        size_t l = utf8_char(u + end, n - end);
        // With 127 ASCII bytes and then a two-byte character, 129 exceeds 128, so 127 bytes are
        // kept.
        if (end + l > DBUS_TEXT_MAX)
            break;
        end += l;
    }
    out->assign(s, end);
    return true;
}

void bus_monitor_frame(const can_data *cd, uint8_t out[BUS_MONITOR_FRAME_SIZE])
{
    memset(out, 0, BUS_MONITOR_FRAME_SIZE);
    out[0] = static_cast<uint8_t>(cd->chan & 0xFF);
    put_le32(out + 1, cd->id);
    int n = cd->data ? octstr_len(cd->data) : 0;
    // Longer data is cut to the record's 8 bytes; the length itself is not recorded.
    if (n > 8)
        n = 8;
    if (n > 0)
        memcpy(out + 5, octstr_get_cstr(cd->data), static_cast<size_t>(n));
    put_le32(out + 13, static_cast<uint32_t>(cd->tv.tv_sec));
    put_le32(out + 17, static_cast<uint32_t>(cd->tv.tv_usec));
}

bool battery_safe_step(int *state, uint8_t *cnt, double voltage)
{
    int cand = voltage >= 23.5 && voltage <= 31.5 ? PRO_TRUE : PRO_FALSE;
    if (cand == *state) {
        *cnt = 0;
        return false;
    }
    // Five disagreeing readings bring the count to 5 and the sixth switches the state; one
    // agreeing reading in between starts the count again.
    if (*cnt >= 5) {
        *state = cand;
        *cnt = 0;
        return true;
    }
    (*cnt)++;
    return false;
}

int display_report_step(int *update_num, unsigned index, const char *text, int *num)
{
    if (index == 19) {
        *update_num = text ? static_cast<int>(strtol(text, nullptr, 10)) : 0;
        return -1;
    }
    // Clearing the number means a second report without a new index 19 carries 0.
    if (index >= 14 && index <= 16) {
        *num = *update_num;
        *update_num = 0;
        return static_cast<int>(16 - index);
    }
    return -1;
}
