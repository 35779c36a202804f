// The platform frame codec: jt808_msg_pack and jt808_prot_process of bodies
// of 16, 256 and 1023 bytes, plain and under the session cipher, against
// memcpy of the same body bytes. The ratio codec/memcpy of each case is
// printed at the end (goal for plain framing: within 20, that is no less
// than a twentieth of memcpy's rate). An encrypted body is at most 1007
// bytes: its padding takes it to 1008, and 1024 would not fit the frame.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/config_manager.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "bench_util.h"
#include "telematics/jt808_prot.h"
#include "telematics/vyk_pto.h"

namespace {

bool setup()
{
    static int state = 0;
    if (state)
        return state > 0;
    state = -1;
    char t[] = "/tmp/kxb_bench_codec.XXXXXX";
    if (!mkdtemp(t))
        return false;
    std::string dir = std::string(t) + "/";
    std::ofstream(dir + "config.xml")
        << "<config><array name=\"remote\">"
           "<key name=\"skey\">2b7e151628aed2a6abf7158809cf4f3c</key>"
           "<key name=\"s_iv\">000102030405060708090a0b0c0d0e0f</key>"
           "</array></config>";
    confpath_set(dir.c_str());
    int rc = config_manager_init((dir + "config.xml").c_str());
    std::filesystem::remove_all(dir);
    if (rc != 0 || vyk_pto_init() != 0)
        return false;
    state = 1;
    return true;
}

std::vector<uint8_t> body_bytes(int len)
{
    // Random bytes: about one in 128 needs escaping, as in real bodies.
    std::mt19937 rng{uint32_t(len)};
    std::vector<uint8_t> b(len);
    for (auto &c : b)
        c = uint8_t(rng());
    return b;
}

jt808_msg *make_msg(int len)
{
    jt808_msg *m = jt808_msg_create();
    m->header.id = MSG_ID_REMOTE_SPEC_EVENT_UP;
    std::vector<uint8_t> b = body_bytes(len);
    m->body = octstr_create(b.data(), len);
    return m;
}

void BM_memcpy(benchmark::State &state)
{
    int len = int(state.range(0));
    std::vector<uint8_t> src = body_bytes(len), dst(len);
    for (auto _ : state) {
        benchmark::DoNotOptimize(src.data());
        memcpy(dst.data(), src.data(), len);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * len);
}

void pack(benchmark::State &state, bool enc)
{
    if (!setup()) {
        state.SkipWithError("configuration could not be loaded");
        return;
    }
    s_fp->encrypt = enc;
    jt808_msg *m = make_msg(int(state.range(0)));
    for (auto _ : state) {
        octstr *f = jt808_msg_pack(m);
        benchmark::DoNotOptimize(f);
        octstr_destroy(f);
    }
    jt808_msg_destroy(m);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void parse(benchmark::State &state, bool enc)
{
    if (!setup()) {
        state.SkipWithError("configuration could not be loaded");
        return;
    }
    s_fp->encrypt = enc;
    jt808_msg *m = make_msg(int(state.range(0)));
    octstr *frame = jt808_msg_pack(m);
    jt808_msg_destroy(m);
    if (!frame) {
        state.SkipWithError("frame could not be packed");
        return;
    }
    // Each round: the frame arrives in the receive buffer and is taken out.
    octstr *buf = octstr_create(nullptr, 0);
    for (auto _ : state) {
        octstr_append(buf, frame);
        jt808_msg *got = jt808_prot_process(buf);
        benchmark::DoNotOptimize(got);
        jt808_msg_destroy(got);
    }
    octstr_destroy(buf);
    octstr_destroy(frame);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_pack_plain(benchmark::State &state) { pack(state, false); }
void BM_pack_enc(benchmark::State &state) { pack(state, true); }
void BM_parse_plain(benchmark::State &state) { parse(state, false); }
void BM_parse_enc(benchmark::State &state) { parse(state, true); }

BENCHMARK(BM_memcpy)->Arg(16)->Arg(256)->Arg(1007)->Arg(1023);
BENCHMARK(BM_pack_plain)->Arg(16)->Arg(256)->Arg(1023);
BENCHMARK(BM_parse_plain)->Arg(16)->Arg(256)->Arg(1023);
BENCHMARK(BM_pack_enc)->Arg(16)->Arg(256)->Arg(1007);
BENCHMARK(BM_parse_enc)->Arg(16)->Arg(256)->Arg(1007);

class ratio_reporter : public per_item_reporter {
public:
    void print_ratios() const override
    {
        printf("\ncodec / memcpy of the same body bytes, ns per message "
               "(goal for plain framing: ratio within 20)\n");
        printf("%-26s %9s %9s %8s\n", "case", "codec", "memcpy", "ratio");
        for (const auto &[name, ns] : per_item) {
            if (name.rfind("BM_memcpy", 0) == 0)
                continue;
            std::string arg = name.substr(name.find('/'));
            double memcpy_ns = ns_of("BM_memcpy" + arg);
            if (memcpy_ns > 0)
                printf("%-26s %9.1f %9.1f %8.1f\n", name.c_str(), ns, memcpy_ns,
                       ns / memcpy_ns);
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    ratio_reporter reporter;
    return bench_main(argc, argv, &reporter);
}
