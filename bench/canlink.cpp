// The CAN channel manager and the MCU2 link on loop "main", with their
// results reaching a module on loop "can":
//   BM_VoltageReports   MCU2's supply-voltage reports from cangen on can1
//                       (flooding) to EVENT_APP_VOLTAGE on loop "can", per
//                       second, beside a bare libev loop on its own thread
//                       reading the same frames and calling a function
//                       (goal: at least half the bare loop's rate)
//   BM_BusOffRecovery   a bus-off error frame on can1 until NORMAL has reached
//                       loop "can" and the error socket is open again
//   BM_RecoveryCommands the "ip" commands that recovery ran (read back from the
//                       command journal), run one after another by system()
//                       (goal: the recovery within 1.2 times its commands)
// Brings CAN interfaces up and down: it runs only in the test box,
//   tools/testbox/run --bind BUILD -- BUILD/bench/bench_canlink
#include <benchmark/benchmark.h>

#include <ev.h>
#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/config_manager.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "bench_util.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"
#include "runtime/rtu_internal.h"
#include "vehicle/canmanager/canmanager.h"
#include "vehicle/mcuinteract/mcuinteract.h"

namespace {

using clock_type = std::chrono::steady_clock;

const char journal_path[] = "/run/testbox.d/journal";
constexpr int MCU2_CHANNEL = 2;

rtu_loop *main_loop;
rtu_loop *can_loop;
std::atomic<long> voltages{0};
std::atomic<long> normals{0};      // NORMAL of channel 2 seen on loop "can"

void on_voltage(rtu_event *, void *)
{
    voltages.fetch_add(1, std::memory_order_relaxed);
}

void on_can_status(rtu_event *ev, void *)
{
    auto *s = static_cast<event_app_can_status *>(ev->data);
    if (s && s->channel == MCU2_CHANNEL && s->status == CAN_STATUS_NORMAL)
        normals.fetch_add(1);
}

struct call_ctx {
    void (*fn)();
    std::mutex m;
    std::condition_variable cv;
    bool done;
};

// Runs fn on loop "main" behind everything queued there, and waits for it.
void run_on_main(void (*fn)())
{
    call_ctx c{fn, {}, {}, false};
    rtu_loop_queue_call(main_loop, [](rtu_loop *, void *p, unsigned, double) {
        auto *cc = static_cast<call_ctx *>(p);
        if (cc->fn)
            cc->fn();
        std::lock_guard<std::mutex> g(cc->m);
        cc->done = true;
        cc->cv.notify_all();
    }, &c, 0, 0.0);
    std::unique_lock<std::mutex> lk(c.m);
    c.cv.wait(lk, [&]() { return c.done; });
}

void can_on()
{
    event_app_dev_ctrl d{};
    d.type = DEV_CAN;
    d.on = 1;
    event_post<EVENT_APP_DEV_CTRL>(d);
}

template <class P>
bool wait_until(P pred, double seconds)
{
    auto end = clock_type::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (clock_type::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void setup()
{
    static bool ready = false;
    if (ready)
        return;
    ready = true;
    char tmpl[] = "/tmp/kxb_bench_canlink_XXXXXX";
    char *d = mkdtemp(tmpl);
    if (!d)
        abort();
    std::string dir = std::string(d) + "/";
    std::ofstream(dir + "config.xml")
        << "<config><array name=\"config_manager\"><key name=\"loop_names\">main,can</key>"
           "</array><array name=\"can_manager\"><key name=\"channel\">2</key>"
           "<array name=\"can1\"><key name=\"bitrate\">250000</key></array>"
           "<array name=\"can2\"><key name=\"bitrate\">500000</key>"
           "<key name=\"j1939-sa\">0x4A</key></array></array></config>\n";
    log_init_path("/nonexistent", "KXB", getenv("KXB_BENCH_LOG") ? LOG_LEVEL_DEBUG : LOG_LEVEL_ERROR,
                  LOG_OPT_NOSOCKET | (getenv("KXB_BENCH_LOG") ? LOG_OPT_STDERR : 0));
    confpath_set(dir.c_str());
    config_manager_init((dir + "config.xml").c_str());
    rtu_register_sys_evops();
    event_catalogue_register();
    rtu_create_loops();
    module_canmanager_register();
    module_mcuinteract_register();
    module_startup();
    // what start-up recorded is replayed once recording is over
    sys_state.store(SYS_STATE_PREPARE);
    do_pendings();
    main_loop = rtu_get_loop("main");
    can_loop = rtu_get_loop("can");
    rtu_module *sink = rtu_module_create("bench", "sink", "can");
    if (!main_loop || !can_loop || !sink)
        abort();
    rtu_module_register_event(sink, EVENT_APP_VOLTAGE, on_voltage, nullptr);
    rtu_module_register_event(sink, EVENT_APP_CAN_STATUS, on_can_status, nullptr);
    sys_state.store(SYS_STATE_RUN);
    rtu_loop_start(main_loop, 1);
    rtu_loop_start(can_loop, 1);
    run_on_main(can_on);
    // channel 2 up, the MCU2 link's socket open
    if (!wait_until([]() { return normals.load() > 0; }, 30))
        abort();
    run_on_main(nullptr);
}

// ------------------------------------------------------- the bare loop

std::atomic<long> bare_frames{0};
std::atomic<int> bare_stop{0};

__attribute__((noinline)) void bare_voltage(const can_frame *f)
{
    // what the link reads of a voltage report
    double v = (f->data[1] | f->data[2] << 8) / 1000.0;
    benchmark::DoNotOptimize(v);
    bare_frames.fetch_add(1, std::memory_order_relaxed);
}

void bare_read(struct ev_loop *el, ev_io *w, int)
{
    can_frame f;
    while (read(w->fd, &f, sizeof f) == static_cast<ssize_t>(sizeof f))
        if (f.can_id == MCU2_ID_REPORT && f.can_dlc >= 6 && f.data[0] == 1)
            bare_voltage(&f);
    if (bare_stop.load())
        ev_break(el, EVBREAK_ALL);
}

int raw_socket(const char *ifname, uint32_t id)
{
    int s = socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
    if (s < 0)
        return -1;
    can_filter flt = {id, CAN_SFF_MASK | CAN_EFF_FLAG | CAN_RTR_FLAG};
    setsockopt(s, SOL_CAN_RAW, CAN_RAW_FILTER, &flt, sizeof flt);
    sockaddr_can a{};
    a.can_family = AF_CAN;
    a.can_ifindex = static_cast<int>(if_nametoindex(ifname));
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

void bare_loop(int fd)
{
    struct ev_loop *el = ev_loop_new(EVFLAG_AUTO);
    ev_io w;
    ev_io_init(&w, bare_read, fd, EV_READ);
    ev_io_start(el, &w);
    ev_timer t;
    ev_timer_init(&t, [](struct ev_loop *l, ev_timer *, int) {
        if (bare_stop.load())
            ev_break(l, EVBREAK_ALL);
    }, 0.05, 0.05);
    ev_timer_start(el, &t);
    ev_run(el, 0);
    ev_loop_destroy(el);
}

// ------------------------------------------------------- the benchmarks

double kxb_rate, bare_rate;

void BM_VoltageReports(benchmark::State &state)
{
    setup();
    int fd = raw_socket("can1", MCU2_ID_REPORT);
    if (fd < 0) {
        state.SkipWithError("no can1");
        return;
    }
    bare_stop.store(0);
    std::thread bare(bare_loop, fd);
    // 12.5 V and 3 V, antenna 2: a report the link acts on
    pid_t gen = fork();
    if (gen == 0) {
        execlp("cangen", "cangen", "can1", "-I", "3", "-L", "8", "-D", "0130D4012C020000",
               "-g", "0", "-i", nullptr);
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double kxb_sum = 0, bare_sum = 0;
    for (auto _ : state) {
        long k0 = voltages.load(), b0 = bare_frames.load();
        auto t0 = clock_type::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        long k1 = voltages.load(), b1 = bare_frames.load();
        double s = std::chrono::duration<double>(clock_type::now() - t0).count();
        state.SetIterationTime(s);
        kxb_sum += static_cast<double>(k1 - k0) / s;
        bare_sum += static_cast<double>(b1 - b0) / s;
    }
    kill(gen, SIGTERM);
    waitpid(gen, nullptr, 0);
    bare_stop.store(1);
    bare.join();
    close(fd);
    double n = static_cast<double>(state.iterations());
    kxb_rate = kxb_sum / n;
    bare_rate = bare_sum / n;
    state.counters["kxb_per_s"] = kxb_rate;
    state.counters["bare_per_s"] = bare_rate;
    state.counters["ratio"] = bare_rate > 0 ? kxb_rate / bare_rate : 0;
    // the link's queue drained before the next case
    run_on_main(nullptr);
}

std::vector<std::string> recovery_commands;

std::string journal_text()
{
    std::ifstream f(journal_path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void BM_BusOffRecovery(benchmark::State &state)
{
    setup();
    int inj = raw_socket("can1", 0x7FF);
    if (inj < 0) {
        state.SkipWithError("no can1");
        return;
    }
    can_frame err{};
    err.can_id = CAN_ERR_FLAG | CAN_ERR_BUSOFF;
    err.can_dlc = CAN_ERR_DLC;
    bool first = true;
    for (auto _ : state) {
        // a quiet second first: every recovery takes the fast restart
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        size_t before = journal_text().size();
        long n = normals.load();
        auto t0 = clock_type::now();
        ssize_t w = write(inj, &err, sizeof err);
        // the interface went down and up under the socket in the last
        // recovery: that is reported once
        if (w < 0 && errno == ENETDOWN)
            w = write(inj, &err, sizeof err);
        if (w != static_cast<ssize_t>(sizeof err)) {
            fprintf(stderr, "bench_canlink: error frame not sent: %s\n", strerror(errno));
            state.SkipWithError("error frame not sent");
            break;
        }
        if (!wait_until([n]() { return normals.load() > n; }, 30)) {
            state.SkipWithError("no recovery");
            break;
        }
        // the socket is opened in the handler that posted NORMAL
        run_on_main(nullptr);
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - t0).count());
        if (first) {
            first = false;
            std::istringstream lines(journal_text().substr(before));
            std::string l;
            while (std::getline(lines, l))
                if (l.rfind("ip ", 0) == 0)
                    recovery_commands.push_back(l);
        }
    }
    close(inj);
    state.counters["commands"] = static_cast<double>(recovery_commands.size());
}

void BM_RecoveryCommands(benchmark::State &state)
{
    if (recovery_commands.empty()) {
        state.SkipWithError("no recovery measured first");
        return;
    }
    for (auto _ : state) {
        auto t0 = clock_type::now();
        for (const std::string &c : recovery_commands)
            benchmark::DoNotOptimize(system(c.c_str()));
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - t0).count());
    }
}

BENCHMARK(BM_VoltageReports)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BusOffRecovery)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecoveryCommands)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

class canlink_reporter : public per_item_reporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0)
                seconds[r.benchmark_name()] = r.GetAdjustedRealTime();
        per_item_reporter::ReportRuns(runs);
    }

    void print_ratios() const override
    {
        printf("\nvoltage reports per second: kxb %.0f, bare loop %.0f: %.2f of the bare "
               "rate (goal at least 0.5)\n", kxb_rate, bare_rate,
               bare_rate > 0 ? kxb_rate / bare_rate : 0);
        auto rec = seconds.find("BM_BusOffRecovery/iterations:5/manual_time");
        auto cmd = seconds.find("BM_RecoveryCommands/iterations:5/manual_time");
        if (rec != seconds.end() && cmd != seconds.end() && cmd->second > 0)
            printf("bus-off recovery: %.1f ms, its %zu commands alone %.1f ms: %.2f times "
                   "(goal at most 1.2)\n", rec->second, recovery_commands.size(), cmd->second,
                   rec->second / cmd->second);
    }

private:
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char **argv)
{
    if (access("/run/testbox", F_OK) != 0) {
        fprintf(stderr, "bench_canlink: brings CAN interfaces up and down: test box only\n");
        return 1;
    }
    canlink_reporter reporter;
    return bench_main(argc, argv, &reporter);
}
