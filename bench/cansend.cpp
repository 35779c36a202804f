// The CAN send proc's cost per decoded signal: EVENT_PROC_CAN_SIGNAL posted
// on the proc's own loop to the send proc, whose send file has 50 groups
// under other signals and four under the posted one whose condition stays
// false (each delivery evaluates all four, none starts). The baseline in the
// same run: as many deliveries of a record of the same shape (a signal name
// and a value, EVENT_PROC_CANSIG_LAW_SIGNAL) to an empty handler on the same
// loop.
//   BM_send / BM_empty   time per delivery, and their ratio (goal: 1.2)
#include "bench_util.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "base/config_manager.h"
#include "base/log.h"
#include "base/octstr.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"
#include "vehicle/cansend/cansend.h"

namespace {

constexpr long kBatch = 10000;

rtu_loop *loop_a;
long empty_seen;
octstr *speed;

void on_empty(rtu_event *, void *)
{
    empty_seen++;
}

std::string send_file()
{
    std::string s = "<config>\n";
    auto group = [&](const std::string &name, const std::string &sig, const char *val1) {
        s += "<array name=\"" + name + "\"><array name=\"condition\"><key name=\"signal\">" + sig +
             "</key><key name=\"type\">left</key><key name=\"val1\">" + val1 +
             "</key></array><key name=\"times\">1</key><array name=\"message\">"
             "<array name=\"98FF0001\"><key name=\"channel\">1</key><key name=\"interval\">100"
             "</key><key name=\"data\">0102</key></array></array></array>\n";
    };
    for (int i = 0; i < 50; i++)
        group("other" + std::to_string(i), "sig" + std::to_string(i), "1000");
    for (int i = 0; i < 4; i++)
        group("idle" + std::to_string(i), "speed", "-1000");
    return s + "</config>\n";
}

void setup()
{
    if (loop_a)
        return;
    char tmpl[] = "/tmp/kxb_bench_cansend_XXXXXX";
    char *d = mkdtemp(tmpl);
    if (!d)
        abort();
    std::string dir = std::string(d) + "/";
    std::ofstream(dir + "config.xml") << "<config><array name=\"config_manager\">"
                                         "<key name=\"loop_names\">main,a</key></array></config>\n";
    std::ofstream(dir + "bench-can-out.xml") << send_file();
    log_init_path("/nonexistent", "KXB", LOG_LEVEL_ERROR, LOG_OPT_NOSOCKET);
    confpath_set(dir.c_str());
    config_manager_init((dir + "config.xml").c_str());
    event_catalogue_register();
    proc_module_can_send_register();
    rtu_create_loops();
    loop_a = rtu_get_loop("a");
    sys_state.store(SYS_STATE_PREPARE);
    rtu_module *m = rtu_module_create("can-send", "send", "a");
    if (!m || !m->proc)
        abort();
    proc_can_send *c = static_cast<proc_can_send *>(m->proc);
    octstr_destroy(c->funcid);
    c->funcid = octstr_str_create("bench");
    if (rtu_module_prepare(m) != 0)
        abort();
    rtu_module *e = rtu_module_create("bench", "empty", "a");
    rtu_module_register_event(e, EVENT_PROC_CANSIG_LAW_SIGNAL, on_empty, nullptr);
    sys_state.store(SYS_STATE_RUN);
    rtu_loop_start(loop_a, 1);
    speed = octstr_str_create("speed");
}

struct call_ctx {
    void (*fn)();
    std::mutex m;
    std::condition_variable cv;
    bool done;
};

// Runs fn on loop a's thread, where a post's handlers run at once.
void run_on_a(void (*fn)())
{
    call_ctx c{fn, {}, {}, false};
    rtu_loop_queue_call(loop_a, [](rtu_loop *, void *p, unsigned, double) {
        call_ctx *cc = static_cast<call_ctx *>(p);
        cc->fn();
        std::lock_guard<std::mutex> g(cc->m);
        cc->done = true;
        cc->cv.notify_all();
    }, &c, 0, 0.0);
    std::unique_lock<std::mutex> lk(c.m);
    c.cv.wait(lk, [&]() { return c.done; });
}

void post_send()
{
    for (long i = 0; i < kBatch; i++) {
        event_record_t<EVENT_PROC_CAN_SIGNAL> r{};
        r.signal_name = speed;
        r.value = static_cast<double>(i % 100);
        rtu_post_event(EVENT_PROC_CAN_SIGNAL, &r);
    }
}

void post_empty()
{
    for (long i = 0; i < kBatch; i++) {
        event_record_t<EVENT_PROC_CANSIG_LAW_SIGNAL> r{};
        r.signal_name = speed;
        r.value = static_cast<double>(i % 100);
        rtu_post_event(EVENT_PROC_CANSIG_LAW_SIGNAL, &r);
    }
}

void BM_send(benchmark::State &state)
{
    setup();
    for (auto _ : state)
        run_on_a(post_send);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_empty(benchmark::State &state)
{
    setup();
    for (auto _ : state)
        run_on_a(post_empty);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

class ratios : public per_item_reporter {
public:
    void print_ratios() const override
    {
        double send = ns_of("BM_send/real_time"), base = ns_of("BM_empty/real_time");
        if (send > 0 && base > 0)
            printf("\nsignal through the send proc: %.1f ns, empty handler: %.1f ns, ratio %.2f\n",
                   send, base, send / base);
    }
};

}  // namespace

BENCHMARK(BM_empty)->UseRealTime();
BENCHMARK(BM_send)->UseRealTime();

int main(int argc, char **argv)
{
    ratios r;
    return bench_main(argc, argv, &r);
}
