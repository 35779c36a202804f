// The CAN timeout monitors' 10 ms tick: one run over 25 and over 200
// monitors (every ECU present, so that nothing fails), against a loop over as
// many plain records doing the same compares and adds. The pool's charge is
// read around the runs: the tick allocates nothing.
//   BM_tick/N / BM_plain/N   time per monitor, and their ratio (goal: at
//                            most 2); pool bytes per tick (goal: 0)
// In the test box (can1 there) also the receive handler's cost per J1939
// frame: batches of monitored frames sent on can1 through a raw socket and
// read from the monitor's J1939 socket (its filters, time stamps) by the
// handler, against a bare read of the same frames from a J1939 socket with
// the same filters into an empty function; the sends are outside the timing,
// and neither goes through the loop's dispatch.
//   BM_recv_handler / BM_recv_bare   time per frame, and their ratio (goal:
//                                    at most 1.5)
//   BM_recv_read_only                the handler's read alone (time stamps,
//                                    control messages), for the share of the
//                                    gap that is the read's
//   tools/testbox/run -- build/bench/bench_uds_monitor
#include "bench_util.h"

#include <linux/can.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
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
#include "vehicle/can/can.h"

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
                 i, 0xA00000 + i, 0x18FEF100 + static_cast<unsigned>(i % 256) +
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

// ------------------------------------------------------------ receiving

constexpr int BATCH = 100;

struct bus {
    int ifindex = 0;
    int tx = -1;
};

bus &can1()
{
    static bus b;
    static bool tried;
    if (!tried) {
        tried = true;
        b.ifindex = static_cast<int>(if_nametoindex("can1"));
        if (b.ifindex > 0) {
            b.tx = socket(PF_CAN, SOCK_RAW, CAN_RAW);
            sockaddr_can a{};
            a.can_family = AF_CAN;
            a.can_ifindex = b.ifindex;
            if (b.tx >= 0 && bind(b.tx, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                close(b.tx);
                b.tx = -1;
            }
        }
    }
    return b;
}

// A J1939 socket on can1 with the monitors' filters, reads timing out.
int rx_socket(proc_uds_if *u, bool stamps)
{
    int s = j1939_open(can1().ifindex, nullptr, nullptr, 1);
    if (s < 0)
        return -1;
    if (stamps)
        j1939_set_time_stamp(s, 1);
    j1939_set_filter(s, u->filter.filters, UDS_IF_FILTERS);
    timeval tv{1, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int size = 1 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return s;
}

// One batch of the monitors' frames on can1.
void send_batch(int n_monitors)
{
    for (int i = 0; i < BATCH; i++) {
        can_frame f{};
        f.can_id = (0x18FEF100u + static_cast<unsigned>(i % n_monitors)) | CAN_EFF_FLAG;
        f.can_dlc = 8;
        if (write(can1().tx, &f, sizeof f) != static_cast<ssize_t>(sizeof f))
            return;
    }
}

__attribute__((noinline)) void empty_function(const uint8_t *, ssize_t)
{
    benchmark::ClobberMemory();
}

// Batches sent outside the timing, each frame read by read_one(socket).
template <typename F>
void run_recv(benchmark::State &state, bool stamps, F read_one)
{
    proc_uds_if *u = proc_of(25);
    if (!u || can1().tx < 0) {
        state.SkipWithError("needs the test box's can1");
        return;
    }
    int s = rx_socket(u, stamps);
    if (s < 0) {
        state.SkipWithError("no J1939 socket");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        send_batch(25);
        state.ResumeTiming();
        for (int i = 0; i < BATCH; i++)
            read_one(u, s);
    }
    close(s);
    state.SetItemsProcessed(state.iterations() * BATCH);
}

void BM_recv_handler(benchmark::State &state)
{
    run_recv(state, true, [](proc_uds_if *u, int s) { proc_j1939_in_listen_socket_handler(s, u); });
}

void BM_recv_bare(benchmark::State &state)
{
    run_recv(state, false, [](proc_uds_if *, int s) {
        uint8_t buf[1785];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        empty_function(buf, n);
    });
}

// The handler's own read alone (time stamps and the J1939 control messages),
// into an empty function: what of the gap is the read's.
void BM_recv_read_only(benchmark::State &state)
{
    run_recv(state, true, [](proc_uds_if *, int s) {
        j1939 m{};
        timeval tv{};
        int n = j1939_recv_with_time(s, can1().ifindex, &tv, &m);
        empty_function(m.data, n);
    });
}

BENCHMARK(BM_tick)->Arg(25)->Arg(200);
BENCHMARK(BM_plain)->Arg(25)->Arg(200);
BENCHMARK(BM_recv_handler)->Iterations(1000);
BENCHMARK(BM_recv_bare)->Iterations(1000);
BENCHMARK(BM_recv_read_only)->Iterations(1000);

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
        double h = ns_of("BM_recv_handler/iterations:1000");
        double b = ns_of("BM_recv_bare/iterations:1000");
        if (h > 0 && b > 0)
            printf("receive handler: %.0f ns per frame, bare read %.0f ns, ratio %.2f (goal: at "
                   "most 1.5)\n", h, b, h / b);
        double r = ns_of("BM_recv_read_only/iterations:1000");
        if (h > 0 && r > 0)
            printf("receive handler against its read alone (stamps, control messages): ratio "
                   "%.2f\n", h / r);
    }
};

}  // namespace

int main(int argc, char **argv)
{
    ratio_reporter r;
    return bench_main(argc, argv, &r);
}
