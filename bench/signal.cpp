// The vehicle signal road's cost per CAN frame: one second of two loaded
// buses, 3,700 CAN frames in five-record SPI frames, read every 10 ms (a
// third of them of messages the capture file does not know, four signals
// per configured message, a plausibility rule per signal), from the receive
// buffer through the SPI link's checks and pipes, the capture proc's filter
// and the plausibility proc, with their events. The baseline in the same run
// takes the same frames' records through a pipe, unchecked.
//   bm_road / bm_plain     time per CAN frame, and their ratio
// "bench_signal --instructions" instead runs one second of each, for
// callgrind (measured sections only):
//   valgrind --tool=callgrind --toggle-collect='*road_second*' bench_signal --instructions
//   valgrind --tool=callgrind --toggle-collect='*plain_second*' bench_signal --instructions
// Instructions per CAN frame: the total over 3700; the share of a 1 GHz
// core at one instruction per cycle: the total over 10^9.
#include "bench_util.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/config_manager.h"
#include "base/hashlist.h"
#include "base/list.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"
#include "vehicle/can_in/can_in.h"
#include "vehicle/cansig_law/cansig_law.h"
#include "vehicle/spi/vyk_spi.h"

namespace {

constexpr int FRAMES_PER_SECOND = 3700;
constexpr int READS_PER_SECOND = 100;
constexpr int MESSAGES_PER_BUS = 10;

struct road {
    std::string dir;
    proc_spi *spi = nullptr;
    proc_can_in *cap = nullptr;
    std::vector<std::vector<uint8_t>> reads;   // one second of reads
    int pipe_fds[3] = {-1, -1, -1};            // the capture's pipes of channels 1, 2
    int plain[2] = {-1, -1};
    long law_events = 0;
};

road R;

void put_le(uint8_t *b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The frames of one second, as MCU2 sends them.
void make_reads()
{
    std::vector<uint8_t> recs;
    for (int n = 0; n < FRAMES_PER_SECOND; n++) {
        int chan = 1 + n % 2;
        int m = (n / 2) % (MESSAGES_PER_BUS * 3 / 2);
        uint32_t id = m < MESSAGES_PER_BUS ? 0x98FE0000u + static_cast<uint32_t>(chan << 8 | m)
                                           : 0x98EE0000u + static_cast<uint32_t>(m);
        uint8_t r[21];
        r[0] = static_cast<uint8_t>(5 | chan << 4);
        for (int b = 0; b < 4; b++)
            r[1 + b] = static_cast<uint8_t>(id >> (24 - 8 * b));
        for (int b = 0; b < 8; b++)
            r[5 + b] = static_cast<uint8_t>(n * 7 + b * 13);
        put_le(r + 13, 1766000000u + static_cast<uint32_t>(n / FRAMES_PER_SECOND));
        put_le(r + 17, static_cast<uint32_t>(n * 1000 / FRAMES_PER_SECOND));
        recs.insert(recs.end(), r, r + 21);
    }
    size_t per_read = (FRAMES_PER_SECOND + READS_PER_SECOND - 1) / READS_PER_SECOND;
    uint32_t code = 0;
    for (size_t start = 0; start < FRAMES_PER_SECOND; start += per_read) {
        std::vector<uint8_t> read;
        size_t end = std::min<size_t>(start + per_read, FRAMES_PER_SECOND);
        for (size_t k = start; k < end; k += 5) {
            uint8_t f[128] = {0};
            size_t nrec = std::min<size_t>(5, end - k);
            put_le(f, 8u | (++code & 0xFFF) << 20);
            f[5] = static_cast<uint8_t>(nrec * 21);
            memcpy(f + 6, &recs[k * 21], nrec * 21);
            unsigned sum = 0;
            for (size_t i = 0; i < 6 + nrec * 21; i++)
                sum += f[i];
            uint16_t inv = static_cast<uint16_t>(~sum);
            f[6 + nrec * 21] = static_cast<uint8_t>(inv);
            f[7 + nrec * 21] = static_cast<uint8_t>(inv >> 8);
            read.insert(read.end(), f, f + 128);
        }
        R.reads.push_back(read);
    }
}

std::string capture_file()
{
    std::string s = "<config order=\"intel\">\n";
    for (int chan = 1; chan <= 2; chan++) {
        s += "<channel index=\"" + std::to_string(chan) + "\">\n";
        for (int m = 0; m < MESSAGES_PER_BUS; m++) {
            char id[16];
            snprintf(id, sizeof id, "0x%08X", 0x98FE0000u + static_cast<unsigned>(chan << 8 | m));
            s += std::string("<message id=\"") + id + "\"><filter>normal</filter>\n";
            for (int k = 0; k < 4; k++)
                s += "<signal name=\"s" + std::to_string(chan) + "_" + std::to_string(m) + "_" +
                     std::to_string(k) + "\" startbit=\"" + std::to_string(1 + 16 * k) +
                     "\" bitlen=\"16\" factor=\"0.125\" offset=\"0\"/>\n";
            s += "</message>\n";
        }
        s += "</channel>\n";
    }
    return s + "</config>\n";
}

std::string rules_file()
{
    std::string s = "<config>\n";
    for (int chan = 1; chan <= 2; chan++)
        for (int m = 0; m < MESSAGES_PER_BUS; m++)
            for (int k = 0; k < 4; k++) {
                std::string n = "s" + std::to_string(chan) + "_" + std::to_string(m) + "_" +
                                std::to_string(k);
                s += "<array name=\"" + n + "\"><key name=\"sig_name\">" + n +
                     "</key><key name=\"value_start\">0</key><key name=\"value_end\">5000</key>"
                     "<key name=\"invalid_value_cyc\">3</key><key name=\"sig_period\">100</key>"
                     "<key name=\"node_time_cyc\">10</key></array>\n";
            }
    return s + "</config>\n";
}

void on_law(event *, proc *)
{
    R.law_events++;
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path);
    f << text;
}

void setup()
{
    octstr_init();
    rtu_register_sys_evops();
    event_catalogue_register();
    log_init_path("/nonexistent", "BENCH", LOG_LEVEL_ERROR, LOG_OPT_NOSOCKET);
    proc_module_vyk_spi_register();
    proc_module_can_in_register();
    proc_module_cansig_law_pro_register();
    char tmpl[] = "/tmp/kxb_bench_signal.XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    R.dir = std::string(tmpl) + "/";
    write_file(R.dir + "config.xml",
               "<config><array name=\"config_manager\"><key name=\"loop_names\">main,can</key>"
               "<key name=\"threads_in_pool\">0</key></array></config>\n");
    std::filesystem::create_directories(R.dir + "Lark_conf");
    write_file(R.dir + "Lark_conf/bench-can-in.xml", capture_file());
    write_file(R.dir + "Lark_conf/cansig-law.xml", rules_file());
    static std::string a = R.dir + "sys_config.xml", b = R.dir + "sys_config_bak.xml",
                       ma = R.dir + "md5a", mb = R.dir + "md5b";
    md5path[0] = {a.c_str(), ma.c_str()};
    md5path[1] = {b.c_str(), mb.c_str()};
    confpath_set(R.dir.c_str());
    config_manager_init((R.dir + "config.xml").c_str());
    rtu_create_loops();
    sys_state.store(SYS_STATE_PREPARE);
    R.spi = static_cast<proc_spi *>(rtu_module_create("vyk-spi", "spi", "can")->proc);
    R.spi->spi_rx_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    R.spi->spi_rsp_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    rtu_module *cap = rtu_module_create("can-in", "capture", "can");
    R.cap = static_cast<proc_can_in *>(cap->proc);
    octstr_destroy(R.cap->funcid);
    R.cap->funcid = octstr_str_create("bench");
    R.cap->signal_post = 1;
    rtu_module *law = rtu_module_create("cansig-law-pro", "law", "can");
    // a consumer of the results in the same loop, as the inspector is
    rtu_module *sink = rtu_module_create("cansig-law-pro", "sink", "can");
    if (rtu_module_prepare(cap) != 0 || rtu_module_prepare(law) != 0)
        abort();
    proc_event_register(sink->proc, EVENT_PROC_CANSIG_LAW_SIGNAL, on_law);
    proc_event_register(sink->proc, EVENT_PROC_CAN_DATA, on_law);
    sys_state.store(SYS_STATE_RUN);
    list *loops = rtu_get_loops();
    for (node *n = loops ? loops->head : nullptr; n; n = n->next)
        rtu_loop_start(static_cast<rtu_loop *>(n->data), 1);
    if (pipe2(R.plain, O_NONBLOCK | O_CLOEXEC) != 0)
        abort();
    make_reads();
}

// Runs fn on loop "can" and waits for it.
template <class F>
void on_can(F fn)
{
    struct ctx {
        F *fn;
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    } c{&fn, {}, {}, false};
    rtu_loop_queue_call(rtu_get_loop("can"), [](rtu_loop *, void *arg, unsigned, double) {
        ctx *x = static_cast<ctx *>(arg);
        (*x->fn)();
        std::lock_guard<std::mutex> g(x->m);
        x->done = true;
        x->cv.notify_all();
    }, &c, 0, 0.0);
    std::unique_lock<std::mutex> lk(c.m);
    c.cv.wait(lk, [&]() { return c.done; });
}

// The pipes' watchers run between reads on the box; here each read's
// records are taken from the pipes at once, in the loop's own thread.
void drain_pipes()
{
    for (hashnode *n = R.cap->sock_list->n; n; n = static_cast<hashnode *>(n->hh.next)) {
        int fd = *static_cast<const int *>(n->key);
        int avail = 0;
        while (ioctl(fd, FIONREAD, &avail) == 0 && avail >= static_cast<int>(sizeof(can_dev_pkt_s)))
            can_in_pipe_readable(fd, R.cap);
    }
}

void road_reads()
{
    for (const auto &r : R.reads) {
        spi_rx_batch(R.spi, r.data(), r.size());
        drain_pipes();
    }
}

__attribute__((noinline)) void road_second()
{
    road_reads();
}

__attribute__((noinline)) void plain_second()
{
    can_dev_pkt_s pkt;
    for (const auto &r : R.reads)
        for (size_t f = 0; f + 128 <= r.size(); f += 128)
            for (unsigned k = 0; k < r[f + 5] / 21u; k++) {
                const uint8_t *rec = &r[f + 6 + k * 21];
                memcpy(&pkt.frame.can_id, rec + 1, 4);
                memcpy(pkt.frame.data, rec + 5, 8);
                memcpy(&pkt.tm, rec + 13, 8);
                if (write(R.plain[1], &pkt, sizeof pkt) == sizeof pkt &&
                    read(R.plain[0], &pkt, sizeof pkt) != sizeof pkt)
                    abort();
            }
}

void power_on()
{
    on_can([]() { can_in_powermode(R.cap, 1); });
}

void bm_road(benchmark::State &state)
{
    for (auto _ : state)
        on_can([]() { road_second(); });
    state.SetItemsProcessed(state.iterations() * FRAMES_PER_SECOND);
}

void bm_plain(benchmark::State &state)
{
    for (auto _ : state)
        on_can([]() { plain_second(); });
    state.SetItemsProcessed(state.iterations() * FRAMES_PER_SECOND);
}

BENCHMARK(bm_road)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_plain)->Unit(benchmark::kMillisecond)->UseRealTime();

class ratios : public per_item_reporter {
public:
    void print_ratios() const override
    {
        double road = ns_of("bm_road/real_time"), plain = ns_of("bm_plain/real_time");
        if (road > 0 && plain > 0)
            printf("bm_road / bm_plain: %.2f (%.0f ns vs %.0f ns per CAN frame)\n", road / plain,
                   road, plain);
    }
};

}  // namespace

int main(int argc, char **argv)
{
    sysbuf_init();
    setup();
    power_on();
    if (argc == 2 && strcmp(argv[1], "--instructions") == 0) {
        // a first, uncounted second: the first frame of each message is
        // judged by first-frame rules
        on_can([]() { road_reads(); });
        long before = R.law_events;
        on_can([]() { road_second(); });
        on_can([]() { plain_second(); });
        printf("law and data events in the measured second: %ld\n", R.law_events - before);
        std::filesystem::remove_all(R.dir);
        return 0;
    }
    ratios reporter;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    std::filesystem::remove_all(R.dir);
    return 0;
}
