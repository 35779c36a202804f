// TorqueFeedback: the engine's actual torque against the limit the platform
// commanded (extended 1 bit 0). Its settings are the executor's persisted
// "vyk.torque_*" keys, read again after each torque-limit command or engine
// start that used up a feedback cycle; the samples right after a reload are
// ignored while the engine settles on the new limit.
#include <climits>

#include "base/config_manager.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "telematics/inspector/inspector_detectors.h"

namespace {

const uint8_t checking_off = 250;
const int samples_per_minute = 6000;  // torque feedback comes at 100 Hz
const int settle_samples = 400;

insp_torque_feedback *tf(inspection *in)
{
    return reinterpret_cast<insp_torque_feedback *>(in);
}

int read_int(const char *key, int dflt)
{
    int v = 0;
    return config_manager_get_value_int(octstr_imm(key), &v) == 0 ? v : dflt;
}

int64_t wait_samples(const insp_torque_feedback *t)
{
    return static_cast<int64_t>(samples_per_minute) * t->wait_time;
}

int32_t clamp32(int64_t v)
{
    if (v > INT32_MAX)
        return INT32_MAX;
    return v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

void count_up(insp_torque_feedback *t)
{
    if (t->wait_count < INT32_MAX)
        t->wait_count += 1;
}

}  // namespace

void insp_torque_feedback_reload(insp_torque_feedback *t)
{
    int v = 0;
    if (config_manager_get_value_int(octstr_imm("vyk.torque_limit"), &v) == 0) {
        t->torque_thr = static_cast<uint8_t>(v);
        t->torque_thr_real =
            static_cast<double>(v) + read_int("vyk.torque_feedback_offset", 10);
    }
    int en = 0;
    if (config_manager_get_value_bool(octstr_imm("vyk.torque_limit_en"), &en) != 1 || en != 1)
        t->torque_thr = checking_off;
    t->alert_flag = static_cast<uint8_t>(read_int("vyk.torque_feedback_alert", 0));
    t->wait_time = read_int("vyk.torque_feedback_interval", 5);
    t->wait_count = clamp32(wait_samples(t));
    t->allow_flag = read_int("vyk.torque_feedback_cycle", 0);
}

inspection *insp_torque_feedback_create()
{
    insp_torque_feedback *t = sysbuf_new<insp_torque_feedback>();
    if (!t)
        return nullptr;
    t->torque_thr = checking_off;
    t->torque_thr_real = 250.0;
    insp_torque_feedback_reload(t);
    return &t->in;
}

void insp_torque_feedback_load_config(inspection *, config_array *) {}

void db_torque_feedback_torque_feedback_calc(proc_inspector *p, inspection *in,
                                             event_proc_cansig_law_signal *e)
{
    insp_torque_feedback *t = tf(in);
    if (p->torque_cfg_update) {
        p->torque_cfg_update = 0;
        insp_torque_feedback_reload(t);
        t->cfg_update_wait = 1;
        t->wait_count = clamp32(wait_samples(t));
        // Samples before the new limit are not consecutive with those after it.
        t->trigger_times = 0;
        return;
    }
    if (t->cfg_update_wait) {
        int next = t->cfg_update_wait + 1;
        t->cfg_update_wait = next == settle_samples + 1 ? 0 : next;
        return;
    }
    if (t->torque_thr == checking_off || t->alert_flag || t->allow_flag || !insp::is_normal(e))
        return;
    double v = e->value + 125.0;
    if (!(v > t->torque_thr_real)) {
        t->trigger_times = 0;
        count_up(t);
        return;
    }
    if (t->trigger_times < UINT32_MAX)
        t->trigger_times += 1;
    count_up(t);
    if (t->trigger_times <= 10 || t->wait_count <= wait_samples(t))
        return;
    // The platform's acknowledgement of the last alert may have come since.
    t->alert_flag = static_cast<uint8_t>(read_int("vyk.torque_feedback_alert", 0));
    if (t->alert_flag)
        return;
    log_debug("proc[%s]: torque feedback limit=%d value=%f", insp::name(p), t->torque_thr - 125,
              e->value);
    uint8_t d[2] = {0x01, static_cast<uint8_t>(t->torque_thr - 125)};
    octstr *os = octstr_create(d, sizeof d);
    if (os) {
        _ext1_event_report(0, p, os, EXT_EVENT_1);
        octstr_destroy(os);
    }
    t->wait_count = 0;
    t->trigger_times = 0;
}
