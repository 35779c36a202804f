// Fuzz target: the UDS tester fed what ECUs send. The tester runs over a
// channel of the target's own (three physical nodes under one functional
// node, each with a pending type from the input); each step of the input
// sends a request, hands a received message to the tester, cancels, starts
// or stops the TesterPresent, fires a due timer or ends a send still on the
// bus. Piece 0 of the input is also read as a tester configuration file.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/config_array.h"
#include "base/config_manager.h"
#include "base/list.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "diagnostics/diagnostic/diag_channel.h"
#include "diagnostics/diagnostic/diag_module.h"
#include "diagnostics/tester/tester.h"
#include "fuzz_module.h"
#include "fuzz_support.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"
#include "runtime/rtu_internal.h"
#include "runtime/rtu_timer.h"

namespace {

// Null until the first input, which runs setup() once; the module and the registered channel type
// then serve every later input.
rtu_module *mod;

diag_logical_channel *f_create(diag_channel *ch, const void *, int)
{
    auto *c = static_cast<diag_logical_channel *>(sysbuf_getz(sizeof(diag_logical_channel)));
    // The channel has no socket behind it, and a zeroed field would name descriptor 0.
    c->fd = -1;
    c->channel = ch;
    return c;
}

bool fail_send;
bool in_progress;  // sends stay on the "bus" until a step ends them

// A forced failure or an empty message wins over in_progress, so those sends never stay pending.
int f_send(diag_logical_channel *, const uint8_t *, int len, int)
{
    if (fail_send || len <= 0)
        return -1;
    return in_progress ? DIAG_SEND_IN_PROGRESS : 0;
}

void f_release(diag_logical_channel *c)
{
    sysbuf_put(c);
}

const diag_channel_ops fuzz_ops = {nullptr, f_create, nullptr, nullptr, f_send, f_release};

rtu_modinfo fmod = {"fuzzmod", {nullptr, nullptr, nullptr, nullptr, nullptr}};

void setup()
{
    mod = fuzz::module(&fmod);
    channel_register_type("fuzz", &fuzz_ops);
}

struct req {
    diag_request r{};
    std::vector<uint8_t> data;
    bool busy = false;
};
req reqs[4];

void on_respond(diag_response *resp, diag_response_data *d)
{
    // the answer's bytes are read as a user would
    static uint8_t sink;
    // Touching each byte up to data_len lets a sanitizer catch a length that overruns the buffer.
    for (int i = 0; i < d->data_len; i++)
        sink = static_cast<uint8_t>(sink ^ d->data[i]);
    (void)resp;
}

void on_finished(diag_response *resp, int)
{
    static_cast<req *>(resp->request->usr_data)->busy = false;
}

// Reads types[0] to types[3], so the caller must have four bytes. Index 0 becomes the functional
// node F; 1 to 3 become physical nodes that name F as their group.
void init_tester(const uint8_t *types)
{
    diag_tester_conf conf{};
    conf.nodes = list_create();
    conf.func_nodes = list_create();
    conf.channels = list_create();
    diag_channel_conf cc{const_cast<char *>("fuzz"), nullptr, 0};
    list_append(conf.channels, &cc);
    static const char *names[] = {"F", "A", "B", "C"};
    diag_node_conf nc[4]{};
    isotp_logical_channel_par par[4]{};
    diag_timer_par tp[4]{};
    for (int i = 0; i < 4; i++) {
        nc[i].name = const_cast<char *>(names[i]);
        nc[i].channel_name = const_cast<char *>("fuzz");
        par[i].txid = 0x700u + static_cast<unsigned>(i);
        nc[i].init_par = &par[i];
        nc[i].init_len = sizeof par[i];
        nc[i].func_name = i ? const_cast<char *>("F") : nullptr;
        // For a type byte of 14 the first field is 14 % 3 = 2 and the last is (14 >> 2) % 4 = 3.0.
        tp[i] = {types[i] % 3, 0.15, 5.0, 5.1, (types[i] >> 2) % 4 * 1.0};
        nc[i].timer_par = &tp[i];
        list_append(i ? conf.nodes : conf.func_nodes, &nc[i]);
    }
    if (tester_init(&conf, mod) != 0)
        abort();
    for (list *l : {conf.nodes, conf.func_nodes, conf.channels}) {
        while (list_size(l) > 0)
            list_retrieve(l, 1);
        list_destroy(l);
    }
}

// Fires at most one timer: the first armed one in list order, not the one that would expire
// soonest. The callback runs at once, with no waiting on the clock.
void fire_due()
{
    std::vector<rtu_timer *> ts;
    for (list *l : {g_tester->nodes, g_tester->func_nodes})
        for (int i = 0; i < list_size(l); i++) {
            auto *n = static_cast<diag_node *>(list_get_data(l, i));
            ts.push_back(n->timer);
            ts.push_back(n->pends.pd_timer);
        }
    ts.push_back(g_tester->present_request.timer);
    for (rtu_timer *t : ts)
        if (std::atomic_ref<unsigned>(t->state).load() & 1u) {
            // Stopped first, as libev does for an expiring one-shot timer, so the loop cannot fire
            // the same expiry again.
            ev_timer_stop(t->ev_loop, &t->ev_peer);
            ev_invoke(t->ev_loop, &t->ev_peer, EV_TIMER);
            return;
        }
}

// "nobody" matches no configured node, so the tester's unknown-name paths run too.
const char *node_name(uint8_t b)
{
    static const char *names[] = {"F", "A", "B", "C", "nobody"};
    return names[b % 5];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!mod)
        setup();
    auto parts = fuzz::pieces(data, size, 2);
    // piece 0: a tester configuration file
    std::string path = fuzz::dir() + "remote_diag_config.xml";
    fuzz::write_file(path, parts[0]);
    if (config_array *tree = config_array_create(path.c_str())) {
        diag_conf_free(diag_conf_parse(tree));
        config_array_destroy(tree);
    }
    // piece 1: the tester's steps
    const std::string &s = parts[1];
    if (s.size() < 4)
        return 0;
    init_tester(reinterpret_cast<const uint8_t *>(s.data()));
    size_t off = 4;
    while (off + 2 <= s.size()) {
        uint8_t op = static_cast<uint8_t>(s[off]), arg = static_cast<uint8_t>(s[off + 1]);
        off += 2;
        // The payload is at most 23 bytes, cut to what is left. Only steps that advance off by len
        // consume it; otherwise the next step starts at those bytes.
        size_t len = std::min<size_t>(arg % 24, s.size() - off);
        const auto *bytes = reinterpret_cast<const uint8_t *>(s.data() + off);
        switch (op % 8) {
        case 0:
        case 1: {
            req &q = reqs[arg % 4];
            if (q.busy)
                break;
            q.data.assign(bytes, bytes + len);
            off += len;
            // Keeps data[0] readable for srv_id below.
            if (q.data.empty())
                q.data.push_back(0x22);
            q.r = diag_request{};
            // op packs three choices: 0x48 gives step 0, flags 1 and, through op >> 5 = 2, node
            // "B".
            q.r.flags = static_cast<uint16_t>(op >> 3 & 3);
            q.r.srv_id = q.data[0];
            q.r.request_len = static_cast<int>(q.data.size());
            q.r.request_data = q.data.data();
            q.r.usr_data = &q;
            q.r.respond = on_respond;
            q.r.finished = on_finished;
            // Set before the call, since on_finished could run inside it; setting it afterwards
            // would leave the slot busy for the rest of the input.
            q.busy = true;
            if (tester_send_request(node_name(op >> 5), &q.r) != 0)
                q.busy = false;
            break;
        }
        case 2:
        case 3:
        case 4: {
            diag_node *n = tester_find_node(node_name(arg >> 5));
            // Consumed even when no node is found, so the steps that follow do not depend on the
            // lookup.
            off += len;
            if (n)
                tester_receive_response(n->channel, bytes, static_cast<int>(len));
            break;
        }
        case 5:
            // Node and slot are picked independently: arg 6 cancels request 2 on node "A", whether
            // or not it was sent there.
            tester_cancel_request(node_name(arg), &reqs[arg % 4].r);
            break;
        case 6:
            if (arg & 1)
                tester_start_present_request(node_name(arg >> 1), 0);
            else
                tester_stop_present_request(node_name(arg >> 1));
            break;
        default:
            // Both switches hold until the next step of this kind, and are set before fire_due()
            // so that sends made by a timer callback see them.
            fail_send = arg & 0x80;
            in_progress = arg & 0x40;
            if (arg & 0x20) {
                // the channel's notice that a message is off the bus
                if (diag_node *n = tester_find_node(node_name(arg)))
                    tester_transmit_done(n->channel);
            } else {
                fire_due();
            }
            break;
        }
    }
    // Cleared before the teardown, and so that the next input starts with working sends.
    fail_send = false;
    in_progress = false;
    tester_destroy();
    // Calls still queued on the module run before the slots are marked free, so none is left over
    // for the next input.
    fuzz::run_queued_calls(mod);
    for (req &q : reqs)
        q.busy = false;
    return 0;
}
