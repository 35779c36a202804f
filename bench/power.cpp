// The power manager's hot paths on loop "main": a supply-voltage report
// (EVENT_APP_VOLTAGE through the debounce, the range unchanged), and a get/put
// pair of the CAN device with its owner answering inside the post (six
// deliveries: get, control, report, put, control, report). Baseline in the
// same run: deliveries of a record of the voltage's size to an empty handler
// on loop "main". Goals: 1.3 and 1.5 times the baseline's deliveries; the
// pool's buffers in use after the runs as before.
// Creating the power manager writes /sys: it runs only in the test box,
//   tools/testbox/run --bind BUILD -- BUILD/bench/bench_power
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "base/config_manager.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "bench_util.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"
#include "runtime/rtu_internal.h"
#include "vehicle/power/powermanager.h"

namespace {

const int BENCH_EMPTY = 0x02010E11;  // a record of the voltage's size
const int kBatch = 20000;
const int kPairDeliveries = 6;

event *empty_create(int id, const event *src)
{
    if (!src)
        return nullptr;
    auto *r = static_cast<event_app_voltage *>(sysbuf_get(sizeof(event_app_voltage)));
    *r = *reinterpret_cast<const event_app_voltage *>(src);
    r->e.name = id;
    return &r->e;
}
const event_ops empty_ops = {empty_create, nullptr, sizeof(event_app_voltage)};

void empty_handler(event *, void *) {}

// The CAN manager's part: every control answered at once, inside the post.
void owner(event_app_dev_ctrl *e, void *)
{
    event_app_dev_ctrl st{};
    st.type = e->type;
    st.on = e->on;
    event_post<EVENT_APP_DEV_ST>(st);
}

rtu_loop *main_loop;

long buffers_in_use()
{
    long n = 0;
    sysbuf_class_stats s;
    for (int i = 0; sysbuf_get_class_stats(i, &s) == 0; i++)
        n += static_cast<long>(s.total_buffers) - static_cast<long>(s.avail_buffers);
    return n;
}

void setup()
{
    static bool ready = false;
    if (ready)
        return;
    ready = true;
    char tmpl[] = "/tmp/kxb_bench_power_XXXXXX";
    char *d = mkdtemp(tmpl);
    if (!d)
        abort();
    std::string dir = std::string(d) + "/";
    {
        std::ofstream cfg(dir + "config.xml");
        cfg << "<config><array name=\"config_manager\"><key name=\"loop_names\">main</key>"
               "</array><array name=\"powermanager\"><key name=\"voltage\">24</key></array>"
               "</config>\n";
    }
    log_init_path("/nonexistent", "KXB", LOG_LEVEL_ERROR, LOG_OPT_NOSOCKET);
    confpath_set(dir.c_str());
    config_manager_init((dir + "config.xml").c_str());
    rtu_register_sys_evops();
    event_catalogue_register();
    event_ops_register(BENCH_EMPTY, &empty_ops);
    rtu_create_loops();
    module_powermanager_register();
    module_startup();
    event_register(BENCH_EMPTY, empty_handler, nullptr);
    event_subscribe<EVENT_APP_DEV_CTRL, owner>(nullptr);
    // Replayed outside the init state: inside it every subscription would
    // be recorded again and the handlers never reached.
    sys_state.store(SYS_STATE_PREPARE);
    do_pendings();
    sys_state.store(SYS_STATE_RUN);
    main_loop = rtu_get_loop("main");
    rtu_loop_start(main_loop, 1);
}

struct call_ctx {
    void (*fn)(long);
    long n;
    std::mutex m;
    std::condition_variable cv;
    bool done;
};

// Runs fn(n) on loop "main" and waits for it.
void run_on_main(void (*fn)(long), long n)
{
    call_ctx c{fn, n, {}, {}, false};
    rtu_loop_queue_call(main_loop, [](rtu_loop *, void *p, unsigned, double) {
        auto *cc = static_cast<call_ctx *>(p);
        cc->fn(cc->n);
        std::lock_guard<std::mutex> g(cc->m);
        cc->done = true;
        cc->cv.notify_all();
    }, &c, 0, 0.0);
    std::unique_lock<std::mutex> lk(c.m);
    c.cv.wait(lk, [&]() { return c.done; });
}

void post_voltages(long n)
{
    event_app_voltage v{};
    v.power_voltage = 24.0;
    for (long i = 0; i < n; i++)
        event_post<EVENT_APP_VOLTAGE>(v);
}

void post_empty(long n)
{
    event_app_voltage v{};
    v.power_voltage = 24.0;
    for (long i = 0; i < n; i++)
        event_add(BENCH_EMPTY, &v);
}

void get_put(long n)
{
    event_app_dev d{};
    d.type = DEV_CAN;
    d.name = octstr_imm("bench");
    for (long i = 0; i < n; i++) {
        event_post<EVENT_APP_DEV_GET>(d);
        event_post<EVENT_APP_DEV_PUT>(d);
    }
}

long pool_before = -1;

void run_batches(benchmark::State &state, void (*fn)(long))
{
    setup();
    if (pool_before < 0) {
        run_on_main(post_voltages, 6);  // the range is learnt first
        pool_before = buffers_in_use();
    }
    for (auto _ : state)
        run_on_main(fn, kBatch);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_EmptyHandler(benchmark::State &state) { run_batches(state, post_empty); }
void BM_Voltage(benchmark::State &state) { run_batches(state, post_voltages); }
void BM_GetPutNested(benchmark::State &state) { run_batches(state, get_put); }

BENCHMARK(BM_EmptyHandler)->UseRealTime();
BENCHMARK(BM_Voltage)->UseRealTime();
BENCHMARK(BM_GetPutNested)->UseRealTime();

class power_reporter : public per_item_reporter {
public:
    void print_ratios() const override
    {
        double base = ns_of("BM_EmptyHandler/real_time");
        double volt = ns_of("BM_Voltage/real_time");
        double pair = ns_of("BM_GetPutNested/real_time");
        if (base <= 0)
            return;
        printf("\nempty-handler delivery on loop main: %.1f ns\n", base);
        printf("voltage report:        %.2f x one delivery (goal 1.3)\n", volt / base);
        printf("get/put pair, nested:  %.2f x %d deliveries (goal 1.5)\n",
               pair / (kPairDeliveries * base), kPairDeliveries);
        printf("pool buffers in use:   %ld before, %ld after\n", pool_before, buffers_in_use());
    }
};

}  // namespace

int main(int argc, char **argv)
{
    if (access("/run/testbox", F_OK) != 0) {
        fprintf(stderr, "bench_power: creates the power manager (writes /sys): test box only\n");
        return 1;
    }
    power_reporter reporter;
    return bench_main(argc, argv, &reporter);
}
