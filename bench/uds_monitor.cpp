// The CAN timeout monitors' 10 ms tick: one run over 25 and over 200
// monitors (every ECU present, so that nothing fails), against a loop over as
// many plain records doing the same compares and adds. The pool's charge is
// read around the runs: the tick allocates nothing.
//   BM_tick/N / BM_plain/N   time per monitor, and their ratio (goal: at
//                            most 2); pool bytes per tick (goal: 0)
// The receive handler's cost per J1939 frame needs J1939 sockets, which only
// the test box has; it is not measured here.
#include "bench_util.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/config_array.h"
#include "base/hashlist.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "diagnostics/uds_if/uds_if.h"

namespace {

// A period so long that no monitor times out while the benchmark runs.
constexpr int PERIOD = 100000000;

proc_uds_if *make_proc(int n)
{
    octstr_init();
    char tmpl[] = "/tmp/kxb_bench_uds_XXXXXX";
    if (!mkdtemp(tmpl))
        return nullptr;
    std::string path = std::string(tmpl) + "/uds_if_config.xml";
    std::string x = "<config><array name=\"dtc\">";
    for (int i = 0; i < n; i++) {
        char a[256];
        snprintf(a, sizeof a,
                 "<array name=\"Ecu%d\"><key name=\"code\">%06X</key><key name=\"status\">64</key>"
                 "<key name=\"id\">%08X</key><key name=\"period\">%d</key><key name=\"cnt\">3</key>"
                 "<key name=\"channel\">%d</key></array>",
                 i, 0xA00000 + i, 0x18FECA00 + static_cast<unsigned>(i % 256) +
                 (static_cast<unsigned>(i / 256) << 16), PERIOD, i % 2 ? 1 : 3);
        x += a;
    }
    x += "</array></config>";
    std::ofstream(path) << x;
    proc_uds_if *u = static_cast<proc_uds_if *>(proc_uds_if_create());
    config_array *ca = config_array_create(path.c_str());
    std::filesystem::remove_all(tmpl);
    if (!u || !ca)
        return nullptr;
    uds_if_dtc_load(u, config_get_config_array(ca, octstr_imm("dtc")));
    uds_if_monitor_filters(u);
    u->ctlDtcSet = 1;
    u->dm1_mintime = 10;
    u->dctrl.ign_state = DIAG_IGN_ON;
    return u;
}

proc_uds_if *procs[2];

proc_uds_if *proc_of(int n)
{
    proc_uds_if *&u = procs[n == 25 ? 0 : 1];
    if (!u)
        u = make_proc(n);
    return u;
}

void BM_tick(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    proc_uds_if *u = proc_of(n);
    if (!u || hashlist_size(u->timeout_hl) != n) {
        state.SkipWithError("no monitors");
        return;
    }
    uds_if_monitor_restart(u);
    long long pool0 = static_cast<long long>(sysbuf_mem_total());
    for (auto _ : state)
        uds_if_monitor_tick(u);
    long long pool1 = static_cast<long long>(sysbuf_mem_total());
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["pool_bytes_per_tick"] =
        static_cast<double>(pool1 - pool0) / static_cast<double>(state.iterations());
}

// The same records without the monitors' table: a vector walked in order.
struct plain_ctx {
    int cnt;
    int period;
    int timeout;
    int channel;
    void *dtc;
    int filtered;
};

void BM_plain(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    std::vector<plain_ctx> v(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        v[static_cast<size_t>(i)] = {3, PERIOD, 0, i % 2 ? 1 : 3, nullptr, 1};
    int comf_busoff = 0, pwr_busoff = 0, ign_off = 0;
    for (auto _ : state) {
        int out = 0;
        for (plain_ctx &m : v) {
            if ((m.channel == 1 && comf_busoff) || (m.channel == 3 && pwr_busoff))
                continue;
            if (ign_off) {
                m.timeout = 0;
                continue;
            }
            long long limit = static_cast<long long>(m.cnt) * m.period;
            if (m.timeout < limit || m.timeout < 2000)
                m.timeout += 10;
            if (m.timeout < limit)
                continue;
            out++;
        }
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_tick)->Arg(25)->Arg(200);
BENCHMARK(BM_plain)->Arg(25)->Arg(200);

class ratio_reporter : public per_item_reporter {
public:
    void print_ratios() const override
    {
        printf("\n");
        for (int n : {25, 200}) {
            double t = ns_of("BM_tick/" + std::to_string(n));
            double p = ns_of("BM_plain/" + std::to_string(n));
            if (t > 0 && p > 0)
                printf("monitor tick over %d: %.1f ns per monitor, plain loop %.1f ns, ratio "
                       "%.2f (goal: at most 2)\n", n, t, p, t / p);
        }
    }
};

}  // namespace

int main(int argc, char **argv)
{
    ratio_reporter r;
    return bench_main(argc, argv, &r);
}
