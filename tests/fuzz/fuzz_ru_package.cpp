// Fuzz target: the MCU2 package reader and the flash flow behind it. Piece 0
// of the input is the package. When it passes the checks, the flow runs
// against a bootloader whose every answer piece 1 chooses (its first byte
// is MCU2's pending type): a fitting positive answer (the seed, the block
// length field of 74 and the routine status from the input), a negative
// answer, a 0x78 pending, stray bytes, or silence while the driven clock
// runs. After the input the bootloader stays silent until the flow ends.
// A flow that started finishes exactly once, and a refused one never; the
// tester, the flow and their timers are made anew for every input, so that
// whatever a flow leaves behind shows as a leak.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../diagnostics/loop_channel.h"
#include "diagnostics/remote_update/ru_flow.h"
#include "fuzz_module.h"

namespace {

std::string pkg;
rtu_module *mod;
rtu_modinfo fmod = {"fuzzmod", {nullptr, nullptr, nullptr, nullptr, nullptr}};
int finished;
const uint8_t secret[] = {0x6B, 0x78, 0x62, 0x2D, 0x6D, 0x63, 0x75, 0x32};

void on_finished(rtu_module *, int)
{
    finished++;
}

void setup()
{
    mod = fuzz::module(&fmod);
    channel_register_type("loop", &loop_ops);
    pkg = fuzz::dir() + "mcu2.bin";
}

// The script's bytes; 0 once it is used up.
struct script {
    const std::string &s;
    size_t off = 1;
    bool done() const { return off >= s.size(); }
    uint8_t take() { return off < s.size() ? static_cast<uint8_t>(s[off++]) : 0; }
};

// What a bootloader that takes every request answers, with the parts a
// real one chooses taken from the script.
bytes positive(const bytes &d, script &sc)
{
    uint8_t sid = d[0];
    bytes out = {static_cast<uint8_t>(sid + 0x40)};
    uint8_t sub = d.size() > 1 ? d[1] & 0x7F : 0;
    switch (sid) {
    case 0x10:
        out.insert(out.end(), {sub, 0x00, 0x32, 0x01, 0xF4});
        break;
    case 0x27:
        out.push_back(sub);
        if (sub == 0x01)
            for (int n = (sc.take() + 4) % 9; n > 0; n--)  // 0: a seed of 4
                out.push_back(sc.take());
        break;
    case 0x31:
        out.insert(out.end(), d.begin() + 1, d.begin() + std::min<size_t>(4, d.size()));
        out.push_back(sc.take() % 4 == 0 ? 0 : 1);
        break;
    case 0x34: {
        uint8_t lfid = sc.take();
        out.push_back(lfid);
        for (int n = std::min(lfid >> 4, 5); n > 0; n--)
            out.push_back(sc.take());
        break;
    }
    case 0x2E:
        out.insert(out.end(), d.begin() + 1, d.begin() + std::min<size_t>(3, d.size()));
        break;
    case 0x37:
        break;
    default:  // 11, 28, 36, 3E, 85: the sub-function or the counter
        if (d.size() > 1)
            out.push_back(sid == 0x36 ? d[1] : sub);
        break;
    }
    return out;
}

void deliver(const bytes &b)
{
    diag_node *n = tester_find_node("MCU2");
    tester_receive_response(n->channel, b.data(), static_cast<int>(b.size()));
}

void run_flow(script &sc, vclock &clk)
{
    size_t seen = 0;
    while (ru_flow_running() && !sc.done()) {
        // the oldest request to MCU2 not answered yet
        while (seen < g_sent.size() && g_sent[seen].node != "MCU2")
            seen++;
        uint8_t op = sc.take();
        if (seen == g_sent.size()) {
            clk.advance((op % 64) * 0.05 + 0.01);
            continue;
        }
        const bytes d = g_sent[seen].data;
        switch (op % 10) {
        case 4:
            seen++;
            deliver({0x7F, d[0], sc.take()});
            break;
        case 5:
            deliver({0x7F, d[0], 0x78});  // the request goes on waiting
            break;
        case 6: {
            bytes raw;
            for (int n = sc.take() % 16; n > 0; n--)
                raw.push_back(sc.take());
            deliver(raw);
            break;
        }
        case 7:
            seen++;  // never answered
            clk.advance(sc.take() * 0.05);
            break;
        default:
            seen++;
            deliver(positive(d, sc));
            break;
        }
        clk.sync();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!mod)
        setup();
    auto parts = fuzz::pieces(data, size, 2);
    fuzz::write_file(pkg, parts[0]);
    const std::string &s = parts[1];
    uint8_t pending = s.empty() ? 0 : static_cast<uint8_t>(s[0]);
    if (loop_mcu2_tester(mod, pending % 3, (pending >> 2) % 8 * 1.0) != 0)
        abort();
    if (ru_init(mod) != 0)
        abort();
    ru_register_finished_notifier(on_finished);
    ru_set_secret(secret, sizeof secret);
    g_sent.clear();
    finished = 0;
    vclock clk;
    clk.watch(ru_wait_timer());
    clk.watch_tester();

    if (ru_start_update("MCU2", pkg.c_str()) != 0) {
        // refused: nothing started, nothing to finish
        if (ru_flow_running() || finished != 0)
            abort();
    } else {
        clk.sync();
        script sc{s};
        run_flow(sc, clk);
        // the bootloader falls silent: every request runs out of time
        for (int i = 0; i < 3600 && ru_flow_running(); i++)
            clk.advance(1.0);
        if (ru_flow_running() || finished != 1 || g_tester->present_request.node)
            abort();
        // late answers and time after the end change nothing
        deliver({0x51, 0x01});
        deliver({0x7F, 0x11, 0x78});
        clk.advance(60);
        if (ru_flow_running() || finished != 1)
            abort();
    }
    ru_shutdown();
    tester_destroy();
    fuzz::run_queued_calls(mod);
    g_sent.clear();
    return 0;
}
