// The inspector's cost for one simulated second of a loaded vehicle: every
// signal of the sample model (each detector built, each signal once) at its
// rate (vehicle speed and engine speed 20 Hz, torque feedback 100 Hz, the
// others 10 Hz) posted to the proc and dispatched, five 200 ms ticks and
// both period hooks (one location report). The baseline in the same run:
// the same records posted to an empty handler (EVENT_PROC_CAN_SIGNAL, a
// record of the same shape) and as many timer calls given to empty
// callbacks. Both run on a loop that never runs, where a post's handlers run
// at once on the calling thread.
//   BM_inspector / BM_empty   time per simulated second and their ratio
//   (goal: 3); the pool's charge and buffers in use before and after
//   (goal: no growth)
#include "bench_util.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/config_manager.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"
#include "telematics/inspector/inspector.h"
#include "../tests/telematics/inspector_fake_seam.h"

namespace {

using insp_test::clk;
using insp_test::f_now_tv;
using insp_test::f_timer_create;
using insp_test::f_timer_start;

struct sample {
    octstr *name;
    int per_second;
    bool state;    // a switch or state signal: it keeps its value
    double value;  // a state signal's value
};
std::vector<sample> samples;
proc_inspector *insp;
timer *empty_timer;
long empty_seen;

void on_empty(rtu_event *, void *)
{
    empty_seen++;
}

void empty_tick(void *)
{
    empty_seen++;
}

void setup()
{
    if (insp)
        return;
    char tmpl[] = "/tmp/kxb_bench_inspector_XXXXXX";
    char *d = mkdtemp(tmpl);
    if (!d)
        abort();
    std::string dir = std::string(d) + "/";
    std::ofstream(dir + "config.xml") << "<config><array name=\"config_manager\">"
                                         "<key name=\"loop_names\">vyk</key></array></config>\n";
    mkdir((dir + "Lark_conf").c_str(), 0700);
    std::string here = __FILE__;
    std::ifstream sample_file(here.substr(0, here.rfind('/')) + "/../conf/Lark_conf/inspection.xml");
    std::stringstream text;
    text << sample_file.rdbuf();
    std::ofstream(dir + "Lark_conf/inspection.xml") << text.str();
    for (const char *sub : {"root", "root/etc", "root/etc/conf", "root/etc/conf/kxb", "root/cache"})
        mkdir((dir + sub).c_str(), 0700);
    log_init_path("/nonexistent", "KXB", LOG_LEVEL_ERROR, LOG_OPT_NOSOCKET);
    confpath_set(dir.c_str());
    config_manager_init((dir + "config.xml").c_str());
    rtu_register_sys_evops();
    event_catalogue_register();
    proc_module_vyk_inspector_register();
    inspector_set_seam(&insp_test::fake_seam);
    inspector_set_root((dir + "root").c_str());
    rtu_create_loops();
    sys_state.store(SYS_STATE_RUN);
    rtu_module *m = rtu_module_create("vyk-inspector", "vyk-inspector", "vyk");
    if (!m || !m->proc)
        abort();
    rtu_module_prepare(m);
    insp = static_cast<proc_inspector *>(m->proc);
    rtu_module *e = rtu_module_create("bench", "empty", "vyk");
    rtu_module_register_event(e, EVENT_PROC_CAN_SIGNAL, on_empty, nullptr);
    empty_timer = f_timer_create(nullptr, nullptr, empty_tick);
    // every mapped signal of the sample once, with its rate; the other keys
    // are settings
    std::set<std::string> params, seen;
    for (int i = 0; inspection_infos[i].name; i++)
        for (const inspection_param *par = inspection_infos[i].params; par->signame; par++)
            params.insert(par->signame);
    std::string s = text.str();
    for (size_t at = s.find("<key name=\""); at != std::string::npos;
         at = s.find("<key name=\"", at + 1)) {
        size_t gt = s.find('>', at), end = s.find("</key>", gt);
        std::string key = s.substr(at + 11, s.find('"', at + 11) - at - 11);
        std::string sig = s.substr(gt + 1, end - gt - 1);
        if (!params.count(key) || !seen.insert(sig).second)
            continue;
        int rate = key == "speed" || key == "engine_speed" ? 20 : 10;
        if (key == "torque_feedback")
            rate = 100;
        // States hold still on a real bus: in gear, brakes and doors as they
        // are, tire 1 with no alarm.
        static const std::set<std::string> states = {
            "gear", "clutch", "neutral_switch", "neutral_switch_AMT", "fuelleakage",
            "parking_brake", "trailer_parking_brake", "reverse_gear_switch", "nav_info_status",
            "cruise_ctrl", "door_driver", "tire_status", "tire_pressure_threshold_detection",
            "tire_num"};
        double v = key == "gear" ? 6 : key == "tire_pressure_threshold_detection" ? 2
                                   : key == "tire_num" ? 1 : 0;
        samples.push_back({octstr_str_create(sig.c_str()), rate, states.count(key) > 0, v});
    }
    insp->nm_state = NETWORK_AWAKE;
    insp->position_upload->valid = 1;
}

// One simulated second in 50 ms steps.
template <int ID>
void second(bool to_inspector)
{
    for (int step = 0; step < 20; step++) {
        clk().now_ms += 50;
        for (const sample &s : samples) {
            if (s.per_second == 10 && step % 2)
                continue;
            for (int k = 0; k < (s.per_second == 100 ? 5 : 1); k++) {
                event_record_t<ID> r{};
                r.signal_name = s.name;
                r.value = s.state ? s.value : 40.0 + step;
                f_now_tv(&r.tv);
                rtu_post_event(ID, &r);
            }
        }
        if (step % 4 == 3) {
            if (to_inspector) {
                proc_inspector_timer_handler(insp);
            } else {
                empty_tick(nullptr);
                f_timer_start(empty_timer, 200);
            }
        }
    }
    if (to_inspector) {
        inspector_position_upload_timer_handler(insp);
        inspector_statistic_upload_timer_handler(insp);
    } else {
        empty_tick(nullptr);
        f_timer_start(empty_timer, 1000);
        empty_tick(nullptr);
    }
}

uint32_t in_use()
{
    uint32_t n = 0;
    sysbuf_class_stats st{};
    for (int i = 0; sysbuf_get_class_stats(i, &st) == 0; i++)
        n += st.total_buffers - st.avail_buffers;
    return n;
}

uint32_t charge_before, charge_after, use_before, use_after;

void BM_inspector(benchmark::State &state)
{
    setup();
    second<EVENT_PROC_CANSIG_LAW_SIGNAL>(true);  // warm the pool
    charge_before = sysbuf_mem_total();
    use_before = in_use();
    for (auto _ : state)
        second<EVENT_PROC_CANSIG_LAW_SIGNAL>(true);
    charge_after = sysbuf_mem_total();
    use_after = in_use();
    state.SetItemsProcessed(state.iterations());
}

void BM_empty(benchmark::State &state)
{
    setup();
    for (auto _ : state)
        second<EVENT_PROC_CAN_SIGNAL>(false);
    state.SetItemsProcessed(state.iterations());
}

class ratios : public per_item_reporter {
public:
    void print_ratios() const override
    {
        double a = ns_of("BM_inspector/real_time"), b = ns_of("BM_empty/real_time");
        if (a > 0 && b > 0)
            printf("\none second of signals through the inspector: %.0f ns, empty handlers: "
                   "%.0f ns, ratio %.2f\n",
                   a, b, a / b);
        printf("pool charge %u -> %u bytes, buffers in use %u -> %u\n", charge_before,
               charge_after, use_before, use_after);
    }
};

}  // namespace

BENCHMARK(BM_empty)->UseRealTime();
BENCHMARK(BM_inspector)->UseRealTime();

int main(int argc, char **argv)
{
    ratios r;
    return bench_main(argc, argv, &r);
}
