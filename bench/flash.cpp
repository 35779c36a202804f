// The MCU2 flash: a 256 KiB application in blocks of 4093 bytes flashed by
// the flash flow (tester, ISO-TP channel and the whole UDS sequence, its
// module's loop running) to a bootloader on can1, against a plain program
// making only the same 34, 36 ... 36, 37 exchange on a blocking ISO-TP socket
// with the same transmit STmin to a bootloader of its own. Both bootloaders
// are the same code in a thread of this program, answering at once. Reports
// the flow's time against the plain exchange's (the goal: within 1.2 times).
// Needs the test box's can1:
//   tools/testbox/run --bind BUILD --timeout 900 -- BUILD/bench/bench_flash
#include <benchmark/benchmark.h>

#include <linux/can.h>
#include <linux/can/isotp.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/config_manager.h"
#include "base/list.h"
#include "base/log.h"
#include "bench_util.h"
#include "diagnostics/diagnostic/diag_channel.h"
#include "diagnostics/remote_update/ru_flow.h"
#include "diagnostics/tester/tester.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"
#include "runtime/rtu_internal.h"
#include "runtime/rtu_loop.h"

namespace {

using bytes = std::vector<uint8_t>;
using clock_type = std::chrono::steady_clock;

constexpr size_t kApp = 256 * 1024;
// With the service byte and the sequence counter, 4093 data bytes make 4095, the longest message
// that the 12-bit length of a classic ISO-TP first frame can state. The application then takes 65
// blocks: 64 full ones (261952 bytes) and a last one of 192.
constexpr uint32_t kBlock = 4093;
// the flow's node and the plain exchange's: request and response identifiers
constexpr uint32_t kFlowReq = 0x18DA2AF1, kFlowResp = 0x18DAF12A, kFunc = 0x18DB33F1;
// These differ from the flow's identifiers, so both bootloaders can listen on the same bus without
// answering each other's requests.
constexpr uint32_t kBareReq = 0x18DA2BF1, kBareResp = 0x18DAF12B;

int can1()
{
    // The index is 0 when there is no such interface, which setup() uses as its test for the box.
    return static_cast<int>(if_nametoindex("can1"));
}

// Returns a bound socket or -1. rx is what this end listens to and tx what it sends, so the two
// ends of a link pass the same pair swapped.
int isotp_socket(uint32_t rx, uint32_t tx, bool force_stmin)
{
    int s = socket(PF_CAN, SOCK_DGRAM | SOCK_CLOEXEC, CAN_ISOTP);
    if (s < 0)
        return -1;
    if (force_stmin) {
        // The ISO-TP options must be set before bind(); the kernel refuses them on a bound socket.
        can_isotp_options o{};
        o.flags = CAN_ISOTP_FORCE_TXSTMIN;
        // 1000000 ns is 1 ms between consecutive frames, used in place of whatever the receiver's
        // flow control asks for. A 4095-byte message has 6 bytes in the first frame and 585
        // consecutive frames of up to 7, so a full block takes at least about 0.58 s.
        uint32_t ns = 1000000;
        setsockopt(s, SOL_CAN_ISOTP, CAN_ISOTP_OPTS, &o, sizeof o);
        setsockopt(s, SOL_CAN_ISOTP, CAN_ISOTP_TX_STMIN, &ns, sizeof ns);
    }
    sockaddr_can a{};
    a.can_family = AF_CAN;
    a.can_ifindex = can1();
    a.can_addr.tp.rx_id = rx | CAN_EFF_FLAG;
    a.can_addr.tp.tx_id = tx | CAN_EFF_FLAG;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// ------------------------------------------------------------ the bootloader

// Answers every request of the flash sequence positively, at once.
bytes answer(const uint8_t *q, ssize_t n)
{
    // Needs n >= 1; run() drops empty and failed reads before it calls this.
    uint8_t sid = q[0];
    // Bit 0x80 of the sub-function asks for no positive response; the empty result makes run()
    // write nothing.
    if (n >= 2 && sid == 0x3E && (q[1] & 0x80))
        return {};
    switch (sid) {
    case 0x27:
        // Sub-function 1 asks for the seed. Any other one is answered as an accepted key, without
        // looking at the key bytes.
        if (n >= 2 && q[1] == 1)
            return {0x67, 0x01, 0x5A, 0xA5, 0x12, 0x34};
        return {0x67, q[1]};
    case 0x31:
        // A request too short to carry the routine identifier gets zeros in its place.
        return {0x71, q[1], n > 2 ? q[2] : uint8_t(0), n > 3 ? q[3] : uint8_t(0), 0x00};
    case 0x34:
        // 0x20 says that a two-byte length follows: 0x0FFF is 4095, the whole 36 request, which
        // leaves kBlock = 4093 for data.
        return {0x74, 0x20, 0x0F, 0xFF};
    case 0x36:
        // The counter is echoed as received; neither its order nor the data is checked or kept.
        return {0x76, q[1]};
    case 0x37:
        return {0x77};
    default:
        // A positive response is the service plus 0x40 with the sub-function repeated: 10 02 gives
        // 50 02.
        if (n >= 2)
            return {static_cast<uint8_t>(sid + 0x40), q[1]};
        return {static_cast<uint8_t>(sid + 0x40)};
    }
}

// One thread serves both sockets. It holds a pointer to this object, so the object must stay in
// place until close_all() has joined the thread.
struct bootloader {
    int phys = -1, func = -1;
    std::atomic<bool> stop{false};
    std::thread t;

    // A func_id of 0 means no functional socket. On failure no thread is started, and a socket
    // already opened stays in its field for close_all().
    bool open(uint32_t req, uint32_t resp, uint32_t func_id)
    {
        phys = isotp_socket(req, resp, false);
        if (func_id)
            func = isotp_socket(func_id, resp, false);
        if (phys < 0 || (func_id && func < 0))
            return false;
        t = std::thread([this] { run(); });
        return true;
    }
    void run()
    {
        // Two bootloaders run this code at once, so each thread needs its own buffer; 4096 bytes
        // hold the longest request of 4095.
        static thread_local uint8_t buf[4096];
        while (!stop.load()) {
            pollfd p[2] = {{phys, POLLIN, 0}, {func, POLLIN, 0}};
            // Without a functional socket only the first entry is polled. The 100 ms limit brings
            // an idle thread back to the stop flag, so close_all() does not wait for traffic.
            if (poll(p, func >= 0 ? 2 : 1, 100) <= 0)
                continue;
            // The message has to be read even though nobody answers it, or poll() would keep
            // returning at once.
            if (func >= 0 && (p[1].revents & POLLIN))
                (void)!read(func, buf, sizeof buf);   // TesterPresent, unanswered
            if (!(p[0].revents & POLLIN))
                continue;
            ssize_t n = read(phys, buf, sizeof buf);
            if (n <= 0)
                continue;
            bytes a = answer(buf, n);
            if (!a.empty())
                (void)!write(phys, a.data(), a.size());
        }
    }
    void close_all()
    {
        // The thread is stopped and joined before the descriptors are closed, so it cannot poll or
        // read a number that is already closed.
        stop = true;
        if (t.joinable())
            t.join();
        for (int fd : {phys, func})
            if (fd >= 0)
                ::close(fd);
    }
};

// ------------------------------------------------------------ the package

void le(bytes &b, uint32_t v, int n)
{
    // Low byte first: 0x80000 in four bytes is appended as 00 00 08 00.
    for (int i = 0; i < n; i++)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The pattern is fixed, so both benchmarks send the same bytes. The shifted term changes it every
// 512 bytes: byte 0 is 0 and byte 512 is 1.
bytes app_data()
{
    bytes d(kApp);
    for (size_t i = 0; i < d.size(); i++)
        d[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    return d;
}

// One application (type 0x10) of one segment at 0x80000.
bytes package(const bytes &data)
{
    // The block is four lead bytes, the address, the length and the data: 12 + 262144 = 262156
    // bytes.
    bytes blk = {0xA1, 0xA2, 0xA3, 0xA4};
    le(blk, 0x80000, 4);
    le(blk, static_cast<uint32_t>(data.size()), 4);
    blk.insert(blk.end(), data.begin(), data.end());
    // The block starts after the 8-byte header and the one 16-byte record built below; a change to
    // either layout must change this sum.
    uint32_t base = 8 + 16;
    bytes recs = {0x10, 0};
    le(recs, 0, 2);
    le(recs, base, 4);
    le(recs, static_cast<uint32_t>(blk.size()), 4);
    le(recs, 1, 2);
    le(recs, 4, 2);
    bytes out;
    // The header opens with the size of the whole package, 24 + 262156 = 262180.
    le(out, base + static_cast<uint32_t>(blk.size()), 4);
    out.push_back(1);
    out.push_back(0);
    le(out, 1, 2);
    out.insert(out.end(), recs.begin(), recs.end());
    out.insert(out.end(), blk.begin(), blk.end());
    return out;
}

// ------------------------------------------------------------ the flow

rtu_loop *diag_loop;
std::string pkg_path;
// Written before flow_done is set and read after it is seen set, so the waiting benchmark gets the
// result of the run that ended.
std::atomic<int> flow_result{-1};
std::atomic<int> flow_done{0};
bootloader flow_boot, bare_boot;

void on_finished(rtu_module *, int result)
{
    flow_result = result;
    flow_done = 1;
}

// The module that the tester and the flow are attached to; its own entries are all null. setup()
// creates it by this name.
rtu_modinfo bench_info = {"benchflash", {nullptr, nullptr, nullptr, nullptr, nullptr}};

bool setup()
{
    // Both benchmarks call this, but the work is done once: 0 is untried, -1 failed, 1 ready.
    static int ready = 0;
    if (ready)
        return ready > 0;
    // Set ahead of the work, so that each early return below leaves the failure remembered and a
    // later call does not start over half-way.
    ready = -1;
    if (!can1()) {
        fprintf(stderr, "bench_flash: no can1 here (run it in the test box)\n");
        return false;
    }
    // mkdtemp() writes the final name into this array, so it cannot be a pointer to a literal.
    char tmpl[] = "/tmp/kxb_bench_flash_XXXXXX";
    char *d = mkdtemp(tmpl);
    if (!d)
        return false;
    std::string dir = std::string(d) + "/";
    pkg_path = dir + "mcu2.bin";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // configuration is read.
    std::ofstream(dir + "config.xml")
        << "<config><array name=\"config_manager\"><key name=\"loop_names\">main,diag</key>"
           "</array></config>\n";
    log_init_path("/nonexistent", "KXB", getenv("KXB_BENCH_LOG") ? LOG_LEVEL_DEBUG : LOG_LEVEL_ERROR,
                  LOG_OPT_NOSOCKET | (getenv("KXB_BENCH_LOG") ? LOG_OPT_STDERR : 0));
    confpath_set(dir.c_str());
    config_manager_init((dir + "config.xml").c_str());
    rtu_register_sys_evops();
    event_catalogue_register();
    rtu_register_modinfo(&bench_info);
    rtu_create_loops();
    sys_state.store(SYS_STATE_PREPARE);
    rtu_module *mod = rtu_module_create("benchflash", "flash", "diag");
    diag_loop = rtu_get_loop("diag");
    if (!mod || !diag_loop)
        return false;
    // the tester's nodes on can1, as the sample configures MCU2 (P2 given
    // room: the bootloader answers at once, but the guest may be loaded)
    isotp_channel_par cp{-1, can1(), 0, 0, 0, 0};
    diag_channel_conf cc{const_cast<char *>("isotp"), &cp, sizeof cp};
    // The top bit marks a 29-bit identifier, as CAN_EFF_FLAG does. The functional node only names
    // the identifier it sends to, while MCU2 has both.
    isotp_logical_channel_par pf{ISOTP_PAR_TXPAD, 0, 0, 0xAA, 0, 0, kFunc | 0x80000000u};
    isotp_logical_channel_par pm{ISOTP_PAR_TXPAD, 0, 0, 0xAA, 0, kFlowResp | 0x80000000u,
                                 kFlowReq | 0x80000000u};
    diag_timer_par tp{TIMEOUT_SUPPORT, 1.0, 5.0, 5.1, 30};
    diag_node_conf f{const_cast<char *>("FUNC"), const_cast<char *>("isotp"), &pf, sizeof pf,
                     nullptr, nullptr, &tp};
    diag_node_conf m{const_cast<char *>("MCU2"), const_cast<char *>("isotp"), &pm, sizeof pm,
                     const_cast<char *>("FUNC"), nullptr, &tp};
    // The lists hold pointers to the local structures above, so these must live until
    // tester_init() has returned.
    diag_tester_conf conf{list_create(), list_create(), list_create()};
    list_append(conf.channels, &cc);
    list_append(conf.func_nodes, &f);
    list_append(conf.nodes, &m);
    int r = tester_init(&conf, mod);
    // The items are locals, so they are only taken out, never freed. This comes before the test of
    // r so that the lists are released on failure too.
    for (list *l : {conf.nodes, conf.func_nodes, conf.channels}) {
        while (list_size(l) > 0)
            list_retrieve(l, 1);
        list_destroy(l);
    }
    if (r != 0 || ru_init(mod) != 0)
        return false;
    ru_register_finished_notifier(on_finished);
    const uint8_t secret[] = {0x10, 0x20, 0x30, 0x40};
    // The bootloader accepts any key, so this value has no counterpart to match.
    ru_set_secret(secret, sizeof secret);
    sys_state.store(SYS_STATE_RUN);
    // The loop starts once the tester, the flow and the notifier are in place. From here on the
    // benchmark reaches the flow through rtu_loop_run_on().
    rtu_loop_start(diag_loop, 1);
    if (!flow_boot.open(kFlowReq, kFlowResp, kFunc) || !bare_boot.open(kBareReq, kBareResp, 0))
        return false;
    ready = 1;
    return true;
}

void start_flow(rtu_loop *, void *, unsigned, double)
{
    // A refused start is reported here as -2; otherwise the benchmark would go on waiting for
    // flow_done.
    if (ru_start_update("MCU2", pkg_path.c_str()) != 0) {
        flow_result = -2;
        flow_done = 1;
    }
}

void BM_FlashFlow(benchmark::State &state)
{
    if (!setup()) {
        state.SkipWithError("no test box");
        return;
    }
    bytes pkg = package(app_data());
    for (auto _ : state) {
        state.PauseTiming();
        // The package is written afresh for each iteration with the clock paused, and the stream
        // is closed before the flow opens the file.
        std::ofstream(pkg_path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(pkg.data()),
                   static_cast<std::streamsize>(pkg.size()));
        // Cleared before the start is handed to the loop, or the previous iteration's flag would
        // end the wait at once.
        flow_done = 0;
        state.ResumeTiming();
        rtu_loop_run_on(diag_loop, start_flow, nullptr, 0, 0.0);
        // Polling adds about a millisecond to a run that takes tens of seconds.
        while (!flow_done.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (flow_result.load() != 0) {
            state.SkipWithError("the flow failed");
            return;
        }
    }
    // Items are application bytes, so both benchmarks give a time per byte of the same payload.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kApp));
}

// ------------------------------------------------------------ the plain exchange

bool exchange(int s, const bytes &q, uint8_t want)
{
    if (write(s, q.data(), q.size()) != static_cast<ssize_t>(q.size()))
        return false;
    // The bootloader's longest answer is 6 bytes, so a small buffer does.
    uint8_t buf[64];
    ssize_t n = read(s, buf, sizeof buf);
    // Only the service byte is compared. A read that timed out gives -1, and a negative response
    // starts with 0x7F, so both count as failure.
    return n > 0 && buf[0] == want;
}

void BM_PlainExchange(benchmark::State &state)
{
    if (!setup()) {
        state.SkipWithError("no test box");
        return;
    }
    // The tester's end: it listens for the response and sends the request, the reverse of
    // bare_boot.open().
    int s = isotp_socket(kBareResp, kBareReq, true);
    if (s < 0) {
        state.SkipWithError("no ISO-TP socket");
        return;
    }
    timeval tv{5, 0};
    // Without this limit a lost answer would block read() for good.
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bytes data = app_data();
    bytes q(2 + kBlock);
    for (auto _ : state) {
        // Address 0x00080000 and length 0x00040000 (262144), four bytes each as 0x44 says and high
        // byte first, unlike the package.
        bytes req = {0x34, 0x00, 0x44, 0x00, 0x08, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00};
        if (!exchange(s, req, 0x74)) {
            state.SkipWithError("34 unanswered");
            break;
        }
        // The counter starts at 1 and ends at 65, so it does not wrap at this size.
        uint8_t seq = 1;
        for (size_t off = 0; off < data.size(); off += kBlock, seq++) {
            size_t len = std::min<size_t>(kBlock, data.size() - off);
            // Shrinks to 194 bytes for the last block and grows back in the next iteration, within
            // the capacity reserved above.
            q.resize(2 + len);
            q[0] = 0x36;
            q[1] = seq;
            memcpy(q.data() + 2, data.data() + off, len);
            if (!exchange(s, q, 0x76)) {
                state.SkipWithError("36 unanswered");
                break;
            }
        }
        if (!exchange(s, {0x37}, 0x77)) {
            state.SkipWithError("37 unanswered");
            break;
        }
    }
    close(s);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kApp));
}

// A run takes tens of seconds, so the count is fixed. It becomes part of the benchmark's name,
// which print_ratios() looks up; change both together. Real time is needed because the work is
// mostly waiting on the bus and other threads.
BENCHMARK(BM_FlashFlow)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_PlainExchange)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

class flash_reporter : public per_item_reporter {
public:
    void print_ratios() const override
    {
        double flow = ns_of("BM_FlashFlow/iterations:2/real_time");
        double bare = ns_of("BM_PlainExchange/iterations:2/real_time");
        if (flow > 0 && bare > 0)
            printf("\nflash flow / plain 34-36-37 exchange: %.3f (goal: within 1.2)\n",
                   flow / bare);
        // The threads are joined here, before the globals are destroyed: destroying a std::thread
        // that is still joinable ends the program.
        flow_boot.close_all();
        bare_boot.close_all();
    }
};

}  // namespace

int main(int argc, char **argv)
{
    flash_reporter r;
    return bench_main(argc, argv, &r);
}
