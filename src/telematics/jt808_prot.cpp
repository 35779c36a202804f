// The platform frame codec: building frames from messages and taking
// messages out of the receive buffer.
#include "telematics/jt808_prot.h"

#include <cstring>

#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "telematics/vyk_pto.h"

namespace {

inline void put_u16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

inline uint16_t get_u16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

// Decodes the content between two flags (escaped) into a message. Null for
// a frame that is malformed, fails its check code or does not decrypt.
jt808_msg *decode_frame(const uint8_t *content, int n)
{
    // Restored bytes never outnumber escaped ones; frames are capped, so the
    // work buffer fits on the stack.
    uint8_t raw[JT808_FRAME_MAX];
    int len = jt808_restore_to(raw, content, n);

    // Too short for a header: junk between two flags, not worth a line of
    // its own (the caller logs the run it discards).
    if (len < JT808_HEADER_LEN + 1)
        return nullptr;
    uint8_t calc = jt808_xor_bytes(raw, len - 1);
    if (calc != raw[len - 1]) {
        log_debug("calc msg cksum failed, calc[0x%02x].", calc);
        octstr *dump = octstr_create(raw, len);
        octstr_dump(dump);
        octstr_destroy(dump);
        return nullptr;
    }

    jt808_header h{};
    h.id = get_u16(raw);
    h.prop = jt808_prop_from_u16(get_u16(raw + 2));
    memcpy(h.number, raw + 4, sizeof h.number);
    h.seq = get_u16(raw + 10);
    int head = JT808_HEADER_LEN;
    if (h.prop.multi) {
        if (len < JT808_MULTI_HEADER_LEN + 1) {
            log_warning("jt808 frame of %d bytes is shorter than its header!", len);
            return nullptr;
        }
        h.mp.total = get_u16(raw + 12);
        h.mp.num = get_u16(raw + 14);
        head = JT808_MULTI_HEADER_LEN;
    }
    int body_len = h.prop.len;
    if (head + body_len > len - 1) {
        log_warning("jt808 msg 0x%04x length %d runs past its frame of %d bytes!", h.id, body_len,
                    len);
        return nullptr;
    }

    jt808_msg *msg = jt808_msg_create();
    if (!msg) {
        log_error("jt808 sysbuf get failed!");
        return nullptr;
    }
    msg->header = h;
    if (body_len > 0) {
        msg->body = octstr_create(raw + head, body_len);
        // A registration response keeps its body: the link opens it with the
        // root key.
        if (h.prop.enc != 0 && h.id != MSG_ID_REG_RESP) {
            octstr *plain = vyk_pto_encrypt_cbc(msg->body, 0);
            octstr_destroy(msg->body);
            msg->body = plain;
            if (!plain) {
                log_error("jt808 decrypt failed!");
                jt808_msg_destroy(msg);
                return nullptr;
            }
        }
    }
    return msg;
}

} // namespace

uint16_t jt808_prop_to_u16(jt808_prop prop)
{
    return uint16_t(prop.len | prop.enc << 10 | prop.multi << 13 | prop.resend << 14 |
                    prop.reserved << 15);
}

jt808_prop jt808_prop_from_u16(uint16_t v)
{
    jt808_prop p{};
    p.len = v & 0x3FF;
    p.enc = (v >> 10) & 0x7;
    p.multi = (v >> 13) & 1;
    p.resend = (v >> 14) & 1;
    p.reserved = (v >> 15) & 1;
    return p;
}

jt808_msg *jt808_msg_create()
{
    return static_cast<jt808_msg *>(sysbuf_getz(sizeof(jt808_msg)));
}

void jt808_msg_destroy(jt808_msg *msg)
{
    if (!msg)
        return;
    octstr_destroy(msg->body);
    sysbuf_put(msg);
}

uint8_t jt808_prot_cksum_calc(const octstr *os, int n)
{
    int len = octstr_len(os);
    if (len == 0)
        return 0;
    if (n < 2)
        return os->data[0];
    if (n > len)
        n = len;
    return jt808_xor_bytes(os->data, n);
}

jt808_msg *jt808_prot_process(octstr *buf)
{
    if (!buf)
        return nullptr;
    // One pass over the buffer and one deletion at the end, whatever it
    // holds: a flood of junk or flags costs no more than its length.
    const int len = octstr_len(buf);
    const uint8_t *data = buf->data;
    int pos = 0;   // what lies before pos is discarded
    jt808_msg *msg = nullptr;
    while (pos < len) {
        auto *open = static_cast<const uint8_t *>(memchr(data + pos, JT808_FLAG, len - pos));
        if (!open) {
            pos = len;
            break;
        }
        int start = int(open - data);
        // Flags in a row frame nothing: the last one opens the next frame.
        while (start + 1 < len && data[start + 1] == JT808_FLAG)
            ++start;
        pos = start;
        auto *close =
            static_cast<const uint8_t *>(memchr(data + start + 1, JT808_FLAG, len - start - 1));
        if (!close) {
            // No frame is longer than JT808_FRAME_MAX: a longer unclosed one
            // can only be noise, and would grow the buffer without end.
            if (len - start > JT808_FRAME_MAX) {
                log_warning("jt808 unterminated frame of %d bytes discarded!", len - start);
                pos = len;
            }
            break;
        }
        int end = int(close - data);
        int n = end - start - 1;
        if (n > JT808_FRAME_MAX - 2)
            log_warning("jt808 frame of %d bytes is longer than any frame!", n);
        else
            msg = decode_frame(data + start + 1, n);
        if (msg) {
            // The frame goes with both its flags. What follows, up to the
            // next flag, is junk: never the content of a frame.
            pos = end + 1;
            break;
        }
        // A bad frame goes, but its closing flag stays to open the next one:
        // when a frame lost its own closing flag, the next frame's opening
        // flag closed it, and the frame after must not be lost with it.
        pos = end;
    }
    if (!msg)
        log_info("prot parse goto out!");
    if (pos > 0)
        octstr_delete(buf, 0, pos);
    return msg;
}

octstr *jt808_msg_pack(jt808_msg *msg)
{
    if (!msg)
        return nullptr;
    jt808_header &h = msg->header;
    h.prop.len = 0;
    h.prop.reserved = 0;
    ++h.seq;
    h.prop.enc = JT808_ENC_AES128_CBC;
    if (!vyk_pto_is_encrypt() || h.id == MSG_ID_REMOTE_AUTH_UPLINK)
        h.prop.enc = JT808_ENC_NONE;

    // The key exchange goes in plain; the registration body comes already
    // encrypted with the root key.
    // A body that goes as it is is framed straight from the message.
    const octstr *body = msg->body;
    octstr *sealed = nullptr;
    bool as_is = h.id == MSG_ID_REMOTE_AUTH_UPLINK || h.id == MSG_ID_REG ||
                 (s_fp && !s_fp->encrypt);
    if (body && !as_is) {
        body = sealed = vyk_pto_encrypt_cbc(msg->body, 1);
        if (!sealed) {
            log_error("jt808 encrypt failed!");
            return nullptr;
        }
    }
    int body_len = octstr_len(body);
    if (body_len > JT808_BODY_MAX) {
        // Masking the length to 10 bits would send a frame that lies.
        log_error("jt808 msg 0x%04x body of %d bytes is longer than %d!", h.id, body_len,
                  JT808_BODY_MAX);
        octstr_destroy(sealed);
        return nullptr;
    }
    h.prop.len = body_len;

    uint8_t head[JT808_MULTI_HEADER_LEN];
    int head_len = h.prop.multi ? JT808_MULTI_HEADER_LEN : JT808_HEADER_LEN;
    put_u16(head, h.id);
    put_u16(head + 2, jt808_prop_to_u16(h.prop));
    memcpy(head + 4, h.number, sizeof h.number);
    put_u16(head + 10, h.seq);
    if (h.prop.multi) {
        put_u16(head + 12, h.mp.total);
        put_u16(head + 14, h.mp.num);
    }
    const uint8_t *bd = body ? body->data : nullptr;

    // Escaped straight into a buffer of the largest frame, the check code
    // gathered on the way, then copied once into a string of the exact size.
    uint8_t wire[JT808_FRAME_MAX];
    uint8_t ck = 0;
    uint8_t *p = wire;
    *p++ = JT808_FLAG;
    p = jt808_escape_xor_to(p, head, head_len, &ck);
    p = jt808_escape_xor_to(p, bd, body_len, &ck);
    p = jt808_escape_to(p, &ck, 1);
    *p++ = JT808_FLAG;
    octstr *frame = octstr_create(wire, int(p - wire));
    if (!frame)
        log_error("jt808 encrypt msg is null!");
    octstr_destroy(sealed);
    return frame;
}
