// The head-unit frame: flag, checksum, version, vendor, device number,
// command, body, flag; the content between the flags escaped as the platform
// frame is. And the near controls' table.
#include <cstring>
#include <initializer_list>

#include "base/jt808_escape.h"
#include "base/log.h"
#include "base/octstr.h"
#include "local/brix_server/brix_server.h"

namespace {

// Turns messages into flagged, escaped byte frames and finds such frames again in a receive
// buffer, and maps the near controls' numbers to a command and body. Packing and taking mirror
// each other: the checksum is computed on unescaped content, so it is written before escaping and
// verified after restoring. The taker consumes the caller's buffer from the front and leaves an
// unfinished frame there for the next call. No state is kept here between calls.
const int flag = 0x7E;
// checksum, version (2), vendor (2), device number, command
const int content_min = 7;

}  // namespace

// Keeps the low eight bits of the byte sum: 0xF0 + 0x20 = 0x110 gives 0x10.
uint8_t brix_prot_cksum_calc(const uint8_t *bytes, int n)
{
    unsigned sum = 0;
    for (int i = 0; i < n; i++)
        sum += bytes[i];
    return static_cast<uint8_t>(sum);
}

// The caller owns the returned frame and must destroy it; the message keeps its own body.
octstr *brix_msg_pack(const brix_msg *msg)
{
    octstr *c = octstr_create(nullptr, 0);
    if (!c) {
        log_error("brix msg create fail!");
        return nullptr;
    }
    // Holds the checksum's place, since its value depends on the vendor, device number, command
    // and body appended below.
    octstr_append_char(c, 0);
    octstr_append_char(c, msg->header.version >> 8);
    octstr_append_char(c, msg->header.version & 0xFF);
    octstr_append_char(c, msg->header.vendor >> 8);
    octstr_append_char(c, msg->header.vendor & 0xFF);
    octstr_append_char(c, msg->header.device_num);
    octstr_append_char(c, msg->header.cmd);
    if (msg->body)
        octstr_append(c, msg->body);
    const auto *p = reinterpret_cast<const uint8_t *>(octstr_get_cstr(c));
    // Starts at index 3, so the checksum covers neither itself nor the two version bytes.
    octstr_set_char(c, 0, brix_prot_cksum_calc(p + 3, octstr_len(c) - 3));
    // Escaping must come before the outer flags are added, or they would be escaped as well.
    if (jt808_prot_store(c) != 0) {
        octstr_destroy(c);
        log_error("brix msg create fail!");
        return nullptr;
    }
    octstr_insert_u8(c, 0, flag);
    octstr_append_char(c, flag);
    return c;
}

void brix_msg_free(brix_msg *msg)
{
    octstr_destroy(msg->body);
    msg->body = nullptr;
}

bool brix_prot_process(octstr *buf, brix_msg *out)
{
    // With a cut of 0 the closing flag is always consumed along with its frame.
    return brix_prot_take(buf, out, 0, nullptr);
}

// Both cut and at count raw bytes from the front of buf as it was on entry. On true, out owns a
// new body, to be released with brix_msg_free; on false, out is untouched.
bool brix_prot_take(octstr *buf, brix_msg *out, long cut, long *at)
{
    long gone = 0;  // bytes taken off the front so far
    for (;;) {
        long first = octstr_search_char(buf, flag, 0);
        if (first < 0) {
            octstr_truncate(buf, 0);
            return false;
        }
        if (first > 0) {
            octstr_delete(buf, 0, first);
            gone += first;
        }
        long second = octstr_search_char(buf, flag, 1);
        if (second < 0) {
            // A frame the buffer cannot hold whole never ends in it.
            if (octstr_len(buf) >= BRIX_DATA_MAX) {
                // Emptying also keeps brix_server_input moving: it appends only what fits, so a
                // buffer left full would make it loop without taking a byte.
                log_warning("unfinished frame of %d bytes dropped", octstr_len(buf));
                octstr_truncate(buf, 0);
            }
            log_info("prot parse goto out!");
            return false;
        }
        // Restoring works on a copy, so second stays a valid raw offset into buf.
        octstr *c = octstr_copy(buf, 1, second - 1);
        jt808_prot_restore(c);
        int n = octstr_len(c);
        const auto *p = reinterpret_cast<const uint8_t *>(octstr_get_cstr(c));
        // The length test comes first because short content, such as the nothing between two
        // adjacent flags, has no full header to read.
        uint8_t calc = n >= content_min ? brix_prot_cksum_calc(p + 3, n - 3) : 0;
        if (n < content_min || p[0] != calc) {
            log_debug("calc msg cksum failed, calc[0x%02x].", calc);
            octstr_dump(c);
            octstr_destroy(c);
            // The second flag starts the next frame.
            octstr_delete(buf, 0, second);
            gone += second;
            continue;
        }
        out->header.version = static_cast<uint16_t>(p[1] << 8 | p[2]);
        out->header.vendor = static_cast<uint16_t>(p[3] << 8 | p[4]);
        out->header.device_num = p[5];
        out->header.cmd = p[6];
        out->body = octstr_copy(c, 7, n - 7);
        octstr_destroy(c);
        if (at)
            *at = gone;
        // Begun before the cut and closed after it: the closing flag may be
        // the start of what came after, so it starts the next frame.
        bool keep = gone < cut && gone + second >= cut;
        octstr_delete(buf, 0, keep ? second : second + 1);
        return true;
    }
}

// ------------------------------------------------------------ near controls

int brix_near_ctrl_frame(int opt, int type, int state, int *cmd, octstr *body)
{
    // Serves controls whose code does not depend on state.
    auto two = [&](int id, int code) {
        octstr_append_char(body, id);
        octstr_append_char(body, code);
        return 0;
    };
    // a state picked from a short list, or the partial frame
    auto pick = [&](int id, std::initializer_list<int> codes) {
        octstr_append_char(body, id);
        // An out-of-range state leaves the id alone in body; brix_near_ctrl logs the error but
        // still sends that frame.
        if (state < 0 || state >= static_cast<int>(codes.size()))
            return -1;
        octstr_append_char(body, codes.begin()[state]);
        return 0;
    };
    *cmd = MEDIA_CTRL;
    switch (opt) {
    case 0:  // VOLUME_OP
        switch (type) {
        case 0:
            return pick(VOLUME_CTRL, {SYS_VOL_DEC, SYS_VOL_INC});
        case 1:
            return pick(VOLUME_CTRL, {CALL_VOL_DEC, CALL_VOL_INC});
        case 2:
            return two(VOLUME_CTRL, VOL_MUTE);
        case 3:
            octstr_append_char(body, VOLUME_CTRL);
            log_debug("front back balance not supported");
            return -1;
        case 4:
            return pick(VOLUME_CTRL, {SOUND_BALANCE_DEC, SOUND_BALANCE_INC});
        }
        break;
    case 1:  // SOUND_OP
        switch (type) {
        case 0:
            return pick(VOLUME_CTRL, {SOUND_EFFECT_NON, ROCK, JAZZ, CLASSIC, VOCAL, ELEC, POP});
        case 1:
            return pick(VOLUME_CTRL, {TONE_LOW, TONE_MID, TONE_HIGH});
        }
        break;
    case 2:  // LCD_OP
        switch (type) {
        case 0:
            // List order is the mapping: state 1 picks NIGHT_MODE, and state 3 is refused.
            return pick(LCD_CTRL, {DAY_MODE, NIGHT_MODE, AUTO_MODE});
        case 1:
            *cmd = BRIX_POWER_CTRL;
            // Here state itself is the whole body, with no id before it; a refused one leaves the
            // body empty.
            if (state < BRIX_NORMAL || state > BRIX_CLOSE_LCD)
                return -1;
            octstr_append_char(body, state);
            return 0;
        case 2:
            return pick(LCD_CTRL, {LIGHT_DEC, LIGHT_INC});
        }
        break;
    case 3:  // RADIO_OP
        switch (type) {
        case 0:
            return pick(RADIO_CTRL, {FM, AM});
        case 1:
            return two(RADIO_CTRL, SEARCH_STATION);
        case 2:
            return two(RADIO_CTRL, FAVORITE);
        case 3:
            return two(RADIO_CTRL, FAVORITE_LIST);
        case 4:
            return pick(RADIO_CTRL, {SW_UP, SW_DOWN, SW_LEFT, SW_RIGHT});
        case 5:
            octstr_append_char(body, RADIO_CTRL);
            log_debug("play station not supported");
            return -1;
        case 6:
            // Right comes before left here, the reverse of type 4, so the two lists are not
            // interchangeable.
            return pick(RADIO_CTRL, {FREQ_INC, FREQ_DEC, SW_RIGHT, SW_LEFT});
        }
        break;
    case 4:  // AUDIO_OP
        switch (type) {
        case 0:
            return pick(AUDIO_PLAYER_CTRL, {SINGLE_CYCLE, ALL_CYCLE, RANDOM_PLAY});
        case 1:
            return two(AUDIO_PLAYER_CTRL, PLAY_PAUSE);
        case 2:
            return pick(AUDIO_PLAYER_CTRL, {PLAY_UP, PLAY_DOWN});
        }
        break;
    }
    // Reached by an opt or type without a case, with body still empty.
    return -1;
}
