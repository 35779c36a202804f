// Fuzz target: the platform's driving-record query 0x8700 and its answer to
// the update result, through the link's own dispatch, on an active link whose
// frames go to a socket pair; the record store's answers and the update
// download's results reach the link as they do from their events. Each step
// of the input: a query (well formed with times and a count from the input,
// or a body of the input's own), the record store's answer (records from the
// input, a long one split), an update result, or the platform's general
// response 0x8001 to an update result (its length, id and result from the
// input).
//
// What must hold: every query is answered once, a well-formed one by exactly
// one record check with its times, count and serial (and no frame), unless
// too many wait, when it is refused with result 1 like a malformed one with
// result 2, to its own serial and id; never more checks wait than the
// link's bound, and one is always taken when none waits; the record store's
// data goes out as 0x0700 with the command word after its serial, nothing
// for empty data; an update result is reported once as 0x0108 {0, result}
// when it changes, never when it does not; the platform's acceptance of it
// stores 3, a refusal or a malformed answer leaves it and drops the link.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/config_manager.h"
#include "base/list.h"
#include "base/octstr.h"
#include "fuzz_module.h"
#include "fuzz_remote_link.h"
#include "fuzz_support.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"
#include "runtime/rtu_loop.h"
#include "telematics/jt808_prot.h"
#include "telematics/proc_vyk_remote.h"

namespace {

using bytes = std::vector<uint8_t>;

[[noreturn]] void wrong(const char *what, int a = 0)
{
    fprintf(stderr, "vyk_remote_record: %s (%d)\n", what, a);
    abort();
}

proc_vyk_remote *fr;
rtu_loop *main_loop;
int peer = -1;
octstr *sent;  // what the link sent, not yet taken

struct check {
    bytes start, end;
    uint16_t max;
    uint8_t seq[2];
};
std::vector<check> checks;

void on_check(event *e, void *)
{
    auto *c = reinterpret_cast<event_app_accident_doubt_record_check *>(e);
    check k{bytes(c->bcd_start_time, c->bcd_start_time + 6), bytes(c->bcd_end_time, c->bcd_end_time + 6),
            c->block_max_cnt, {}};
    memcpy(k.seq, &c->seq_inx, 2);
    checks.push_back(k);
}

// The link active again on a new connection (the old one closed).
void new_socket()
{
    if (peer >= 0)
        close(peer);
    vyk_remote_out_clear(fr);
    if (fr->sock >= 0)
        close(fr->sock);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        abort();
    fr->sock = sv[0];
    peer = sv[1];
    fr->st = STATE_ACTIVE_WORK;
    octstr_truncate(fr->data, 0);
}

void setup()
{
    fuzz::runtime();
    const std::string &d = fuzz::dir();
    fuzz::write_file(d + "sys_config.xml", "<config></config>");
    fuzz::manager_config("main", "<key name=\"sys_config_file\">sys_config.xml</key>");
    // made before the loops: the link's timers are only recorded, and never
    // set up, so that it never connects anywhere, whatever a step does to it
    fr = fuzz::remote_link();
    vyk_remote_piece_pause = [](proc_vyk_remote *) {};
    fuzz::create_loops();
    event_register(EVENT_APP_ACCIDENT_DOUBT_RECORD_CHECK, on_check, nullptr);
    main_loop = static_cast<rtu_loop *>(rtu_get_loops()->head->data);
    sent = octstr_create("", 0);
    new_socket();
}

void pump()
{
    for (int i = 0; i < 3; i++)
        ev_run(rtu_loop_ev(main_loop), EVRUN_NOWAIT);
}

// The frames the link sent since the last call; a split message's pieces go
// one per turn of the link's split timer, read as they go.
std::vector<jt808_msg *> take_sent()
{
    uint8_t buf[16384];
    ssize_t n;
    for (;;) {
        while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            octstr_append_data(sent, buf, static_cast<int>(n));
        // what waits in the link's queue goes as the socket takes it
        if (fr->out_head && fr->sock >= 0) {
            long before = fr->out_bytes - fr->out_head->off;
            if (vyk_remote_out_flush(fr) == 0 && fr->out_head &&
                fr->out_bytes - fr->out_head->off != before)
                continue;
            if (fr->sock >= 0 && !fr->out_head)
                continue;
        }
        if (!vyk_remote_split_pending(fr, 0))
            break;
        vyk_remote_split_timer(fr);
    }
    std::vector<jt808_msg *> out;
    while (jt808_msg *m = jt808_prot_process(sent))
        out.push_back(m);
    if (octstr_len(sent) != 0)
        wrong("a cut frame", octstr_len(sent));
    return out;
}

void free_all(std::vector<jt808_msg *> &v)
{
    for (jt808_msg *m : v)
        jt808_msg_destroy(m);
    v.clear();
}

bytes body_of(const jt808_msg *m)
{
    const auto *b = reinterpret_cast<const uint8_t *>(octstr_get_cstr(m->body));
    return bytes(b, b + octstr_len(m->body));
}

// A frame of the platform through the dispatch; its serial.
uint16_t platform_sends(uint16_t id, uint16_t seq, const bytes &body)
{
    jt808_msg m{};
    m.header.id = id;
    m.header.seq = seq;
    m.body = octstr_create(body.data(), static_cast<int>(body.size()));
    octstr *frame = jt808_msg_pack(&m);
    octstr_destroy(m.body);
    if (!frame)
        wrong("no frame packed");
    // the serial the frame carries
    octstr *copy = octstr_duplicate(frame);
    jt808_msg *back = jt808_prot_process(copy);
    if (!back)
        wrong("a packed frame that does not parse");
    uint16_t used = back->header.seq;
    jt808_msg_destroy(back);
    octstr_destroy(copy);
    proc_vyk_remote_sock_handler_data(fr, octstr_get_cstr(frame), octstr_len(frame));
    octstr_destroy(frame);
    pump();
    return used;
}

int stored_up()
{
    int up = -1;
    if (config_manager_get_value_int(octstr_imm("vyk.remote.up"), &up) < 0)
        return -1;
    return up;
}

// Exactly one general response to (seq, id) with result, nothing else.
void expect_general(std::vector<jt808_msg *> &got, uint16_t seq, uint16_t id, int result)
{
    if (got.size() != 1 || got[0]->header.id != MSG_ID_RESP)
        wrong("not one general response", static_cast<int>(got.size()));
    bytes b = body_of(got[0]);
    if (b.size() != 5 || (b[0] << 8 | b[1]) != seq || (b[2] << 8 | b[3]) != id || b[4] != result)
        wrong("a general response of another request or result", b.size() == 5 ? b[4] : -1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    fuzz::reader in{data, size};
    // every check of an earlier input answered, no split upload held
    vyk_remote_multip_clear(fr);
    for (int i = 0; i < VYK_REMOTE_QUERIES_MAX + 1; i++)
        vyk_remote_accident_record_upload(fr, octstr_imm(""));
    if (fr->sock < 0 || fr->st != STATE_ACTIVE_WORK)
        new_socket();
    std::vector<jt808_msg *> got = take_sent();
    free_all(got);
    int waiting = 0;
    while (in.n > 0) {
        uint8_t op = in.u8();
        checks.clear();
        switch (op % 6) {
        case 0:
        case 1: {
            // a driving-record query
            uint16_t seq = static_cast<uint16_t>(in.u8() << 8 | in.u8());
            bytes body;
            bool well_formed = !(op & 0x10);
            if (well_formed) {
                body.push_back(0x10);
                for (int i = 0; i < 14; i++)
                    body.push_back(in.u8());
            } else {
                std::string s = in.bytes(20);
                body.assign(s.begin(), s.end());
                well_formed = body.size() == 15 && body[0] == 0x10;
            }
            seq = platform_sends(MSG_ID_REMOTE_DRIVE_RD_REQ, seq, body);
            got = take_sent();
            if (!well_formed) {
                expect_general(got, seq, MSG_ID_REMOTE_DRIVE_RD_REQ, 2);
                if (!checks.empty())
                    wrong("a record check for a malformed query");
            } else if (checks.empty()) {
                if (waiting == 0)
                    wrong("a query refused while no check waits");
                expect_general(got, seq, MSG_ID_REMOTE_DRIVE_RD_REQ, 1);
            } else {
                if (checks.size() != 1 || !got.empty())
                    wrong("not one record check and no frame for a query", static_cast<int>(got.size()));
                const check &c = checks[0];
                if (c.start != bytes(body.begin() + 1, body.begin() + 7) ||
                    c.end != bytes(body.begin() + 7, body.begin() + 13) || c.max != (body[13] << 8 | body[14]) ||
                    c.seq[0] != seq >> 8 || c.seq[1] != (seq & 0xFF))
                    wrong("a record check other than the query");
                if (++waiting > VYK_REMOTE_QUERIES_MAX)
                    wrong("more checks waiting than the link's bound", waiting);
            }
            break;
        }
        case 2: {
            // the record store's answer: a serial, then records
            bytes rec;
            uint8_t how = in.u8();
            if (how & 0x80) {
                rec.assign(static_cast<size_t>(993 + (how & 0x7F) * 8), 0x5A);
                rec[0] = 0x12;
                rec[1] = 0x34;
            } else {
                std::string s = in.bytes(64);
                rec.assign(s.begin(), s.end());
            }
            octstr *d = octstr_create(rec.data(), static_cast<int>(rec.size()));
            vyk_remote_accident_record_upload(fr, d);
            octstr_destroy(d);
            if (waiting > 0)
                waiting--;
            got = take_sent();
            if (rec.empty()) {
                if (!got.empty())
                    wrong("an upload of no records");
                break;
            }
            bytes want(rec.begin(), rec.begin() + (rec.size() < 2 ? static_cast<long>(rec.size()) : 2));
            want.push_back(0x10);
            want.insert(want.end(), rec.begin() + static_cast<long>(want.size() - 1), rec.end());
            bytes whole;
            for (jt808_msg *m : got) {
                if (m->header.id != MSG_ID_DRIVE_RD_UPLOAD)
                    wrong("not a record upload", m->header.id);
                bytes b = body_of(m);
                whole.insert(whole.end(), b.begin(), b.end());
            }
            if (whole != want)
                wrong("an upload other than the records", static_cast<int>(whole.size()));
            break;
        }
        case 3: {
            // the update download's result
            int before = stored_up();
            int up = in.u8() % 4;
            vyk_remote_update_result(fr, up);
            got = take_sent();
            if (stored_up() != up)
                wrong("an update result not stored", up);
            if (up == before) {
                if (!got.empty())
                    wrong("an unchanged update result reported again", up);
                break;
            }
            if (got.size() != 1 || got[0]->header.id != MSG_ID_UP_RET || body_of(got[0]) != bytes{0, uint8_t(up)})
                wrong("not one update result report", static_cast<int>(got.size()));
            break;
        }
        default: {
            // the platform's answer to the update result
            int before = stored_up();
            uint8_t how = in.u8();
            bytes body = {in.u8(), in.u8(), 0x01, 0x08, static_cast<uint8_t>(how & 3)};
            if (how & 0x04)
                body.resize(in.u8() % 8);
            platform_sends(MSG_ID_REMOTE_USUAL_RESP, static_cast<uint16_t>(in.u32()), body);
            got = take_sent();
            if (!got.empty())
                wrong("a frame in answer to a general response", got[0]->header.id);
            bool accepted = body.size() >= 5 && body[4] == 0;
            if (accepted && stored_up() != 3)
                wrong("an accepted update result not cleared", stored_up());
            if (!accepted) {
                if (stored_up() != before)
                    wrong("a refused update result changed", stored_up());
                if (fr->sock >= 0 && fr->st == STATE_ACTIVE_WORK)
                    wrong("a refused or malformed update result answer kept the link");
            }
            break;
        }
        }
        free_all(got);
        if (fr->sock < 0 || fr->st != STATE_ACTIVE_WORK)
            new_socket();
    }
    return 0;
}
