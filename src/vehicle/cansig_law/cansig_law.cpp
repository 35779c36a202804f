// The signal plausibility proc.
#include "vehicle/cansig_law/cansig_law.h"

#include <string>

#include "base/config_array.h"
#include "base/config_manager.h"
#include "base/hashlist.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"

namespace {

// Both the period of the node timer and the unit into which load_rule converts sig_period.
const int tick_ms = 10;
// Delayed signals dropped after a time-out report.
const int discard_after_timeout = 5;

void real_clock(struct timeval *tv)
{
    gettimeofday(tv, nullptr);
}

// Read when a time-out is reported; signals otherwise bring their own time stamps.
void (*law_clock)(struct timeval *tv) = real_clock;

const char *pname(proc *p)
{
    return octstr_get_cstr(p->name);
}

void post(proc_cansig_law_pro *p, octstr *name, const struct timeval &tv, cansig_law_st st,
          double value, uint32_t orig)
{
    event_record_t<EVENT_PROC_CANSIG_LAW_SIGNAL> rec{};
    rec.signal_name = name;
    rec.tv = tv;
    rec.st = st;
    rec.value = value;
    rec.orig = orig;
    proc_event_post<EVENT_PROC_CANSIG_LAW_SIGNAL>(p, rec);
}

void post_default(proc_cansig_law_pro *p, cansig_law_info *r, octstr *name,
                  const struct timeval &tv)
{
    post(p, name, tv, CANSIG_DEFAULT, r->c_default_value, r->c_default_orig);
}

// The last value in range, or the default while there was none.
void post_last_valid(proc_cansig_law_pro *p, cansig_law_info *r, octstr *name,
                     const struct timeval &tv)
{
    // valid is set by the first value in range and not cleared afterwards, so later bad values
    // repeat that kind of value under CANSIG_INVALID_PRO.
    if (r->valid)
        post(p, name, tv, CANSIG_INVALID_PRO, r->latest_law_sig, r->latest_law_orig);
    else
        post_default(p, r, name, tv);
}

// Whole milliseconds from b to a, in 64 bits.
int64_t ms_between(const struct timeval &a, const struct timeval &b)
{
    // From 9.9 s to 10.1 s this gives 1000 - 800 = 200. Division drops the fraction, so a stamp
    // less than a millisecond older gives 0 and still counts as on time in cansig_law_signal.
    return (static_cast<int64_t>(a.tv_sec) - b.tv_sec) * 1000 +
           (static_cast<int64_t>(a.tv_usec) - b.tv_usec) / 1000;
}

int read_int(config_array *a, const char *key)
{
    // Starts at 0 for a key that is missing. For the two cycle counts 0 has its own meaning: no
    // time-out report, and no limit on repeating the last valid value.
    int v = 0;
    config_get_value_int(a, octstr_imm(key), &v);
    return v;
}

double read_double(config_array *a, const char *key)
{
    double v = 0;
    config_get_value_double(a, octstr_imm(key), &v);
    return v;
}

int load_rule(octstr *name, void *value, void *arg)
{
    proc_cansig_law_pro *p = static_cast<proc_cansig_law_pro *>(arg);
    config_array *a = static_cast<config_array *>(value);
    octstr *sig = config_get_value(a, octstr_imm("sig_name"));
    if (!sig) {
        log_error("proc[%s]: rule [%s] without sig_name skipped", pname(p), octstr_get_cstr(name));
        // Returning 0 lets the walk go on, so one bad rule does not cost the rules after it.
        return 0;
    }
    cansig_law_info *r = sysbuf_new<cansig_law_info>();
    // The rule keeps the string and later posts time-outs under it.
    r->c_sig_name = sig;
    r->c_node_time_cyc = read_int(a, "node_time_cyc");
    r->c_invalid_value_cyc = read_int(a, "invalid_value_cyc");
    r->c_default_value = read_double(a, "default_value");
    config_get_value_hex(a, octstr_imm("default_orig"), &r->c_default_orig);
    r->c_value_start = read_double(a, "value_start");
    r->c_value_end = read_double(a, "value_end");
    // From milliseconds to ticks, rounded down: 100 becomes 10, 105 also 10, and anything below 10
    // becomes 0.
    r->c_sig_period = read_int(a, "sig_period") / tick_ms;
    hashlist_add_string(p->sig_list, r, octstr_get_cstr(sig));
    return 0;
}

void node_timer_cb(void *data)
{
    proc_cansig_law_pro *p = static_cast<proc_cansig_law_pro *>(data);
    cansig_law_tick(p);
    // The timer is armed again after the rules have been walked, so the real period is 10 ms plus
    // the time the walk took.
    sys_timer_start(p->node_timer, tick_ms);
}

void on_can_signal(event_record_t<EVENT_PROC_CAN_SIGNAL> *e, proc *p)
{
    if (e)
        cansig_law_signal(static_cast<proc_cansig_law_pro *>(p), e);
}

int cansig_law_prepare(proc *pr)
{
    proc_cansig_law_pro *p = static_cast<proc_cansig_law_pro *>(pr);
    p->sig_list = hashlist_create();
    p->node_timer = sys_timer_create(p, p, node_timer_cb);
    const char *model = get_car_model();
    // Without a car model the name is just "cansig-law.xml" in the configuration directory.
    std::string path = std::string(confpath) + (model ? model : "") + "cansig-law.xml";
    log_info("proc[%s]: config file is [%s]", pname(p), path.c_str());
    config_array *rules = config_array_create(path.c_str());
    if (!rules) {
        // Without rules nothing is posted at all.
        hashlist_destroy(p->sig_list);
        p->sig_list = nullptr;
        sys_timer_destroy(p->node_timer);
        p->node_timer = nullptr;
        // Still a success: the proc exists but has no timer and no subscription.
        return 0;
    }
    config_get_array_iter(rules, load_rule, p);
    config_array_destroy(rules);
    sys_timer_start(p->node_timer, tick_ms);
    proc_event_subscribe<EVENT_PROC_CAN_SIGNAL, on_can_signal>(p);
    return 0;
}

const proc_ops cansig_law_ops = {cansig_law_prepare, nullptr, nullptr, nullptr};

proc *proc_cansig_law_pro_create()
{
    proc_cansig_law_pro *p = sysbuf_new<proc_cansig_law_pro>();
    p->ops = &cansig_law_ops;
    return p;
}

proc_module_info cansig_law_info_reg = {"proc-cansig-law-pro", proc_cansig_law_pro_create,
                                        nullptr, nullptr};

int tick_rule(void *data, void *arg)
{
    proc_cansig_law_pro *p = static_cast<proc_cansig_law_pro *>(arg);
    cansig_law_info *r = static_cast<cansig_law_info *>(data);
    // A signal that has not yet delivered a value in range is not watched for time-outs.
    if (!r->valid)
        return 0;
    // Divides the ticks: with a period of 10, ten ticks count up and the eleventh goes on below.
    // With node_time_cyc 3, three such passes raise the count and the fourth posts the default,
    // about 440 ms in all. While the signal stays away, each further pass posts it again.
    if (r->sig_stamp_cnt < r->c_sig_period) {
        r->sig_stamp_cnt++;
        return 0;
    }
    r->sig_stamp_cnt = 0;
    if (r->node_time_cnt < r->c_node_time_cyc) {
        r->node_time_cnt++;
    } else if (r->c_node_time_cyc != 0) {
        // Moving the signal's time to now makes anything stamped before the report count as
        // delayed, and discard_cnt then drops the first five of those in range.
        law_clock(&r->latest_sig_tv);
        r->discard_cnt = discard_after_timeout;
        post_default(p, r, r->c_sig_name, r->latest_sig_tv);
    }
    return 0;
}

}  // namespace

void proc_module_cansig_law_pro_register()
{
    proc_module_register(&cansig_law_info_reg);
}

void cansig_law_set_clock(void (*clock)(struct timeval *tv))
{
    law_clock = clock ? clock : real_clock;
}

void cansig_law_tick(proc_cansig_law_pro *p)
{
    // Null when no rules were loaded.
    if (p->sig_list)
        hashlist_iter(p->sig_list, tick_rule, p);
}

void cansig_law_signal(proc_cansig_law_pro *p, const event_proc_can_signal *sig)
{
    cansig_law_info *r = p->sig_list ? static_cast<cansig_law_info *>(hashlist_find_string(
                                           p->sig_list, octstr_get_cstr(sig->signal_name)))
                                     : nullptr;
    // A signal without a rule passes through unchanged.
    if (!r) {
        post(p, sig->signal_name, sig->tv, CANSIG_NORMAL, sig->value, sig->orig);
        return;
    }
    // Any arrival restarts the time-out count, even one that is out of range or dropped as delayed
    // further down.
    r->node_time_cnt = 0;
    int64_t dt = ms_between(sig->tv, r->latest_sig_tv);
    // Both limits belong to the range.
    bool in_range = sig->value >= r->c_value_start && sig->value <= r->c_value_end;
    if (dt >= 0) {
        if (in_range) {
            r->latest_law_sig = sig->value;
            r->latest_law_orig = sig->orig;
            r->invalid_value_cnt = 0;
            r->valid = 1;
            post(p, sig->signal_name, sig->tv, CANSIG_NORMAL, sig->value, sig->orig);
        } else if (r->c_invalid_value_cyc == 0) {
            post_last_valid(p, r, sig->signal_name, sig->tv);
        } else if (r->invalid_value_cnt < r->c_invalid_value_cyc) {
            // With invalid_value_cyc 3 and a last good value of 50, three bad values post 50 and
            // the fourth posts the default, as do those after it until a value in range clears the
            // count.
            r->invalid_value_cnt++;
            post_last_valid(p, r, sig->signal_name, sig->tv);
        } else {
            post_default(p, r, sig->signal_name, sig->tv);
        }
        // Advances for bad values too, so lateness is measured against the last on-time arrival,
        // not the last good one.
        r->latest_sig_tv = sig->tv;
        r->discard_cnt = 0;
        return;
    }
    log_debug("[%s][%d][%d][%d][%d][%d]", octstr_get_cstr(sig->signal_name),
              static_cast<int>(sig->tv.tv_sec), static_cast<int>(sig->tv.tv_usec),
              static_cast<int>(r->latest_sig_tv.tv_sec), static_cast<int>(r->latest_sig_tv.tv_usec),
              static_cast<int>(dt));
    // A delayed value out of range is dropped without a post and without using up discard_cnt.
    if (!in_range)
        return;
    if (r->discard_cnt) {
        r->discard_cnt--;
        log_debug("discard delayed can_sig[%s], v[%f]", octstr_get_cstr(sig->signal_name),
                  sig->value);
        return;
    }
    post(p, sig->signal_name, sig->tv, CANSIG_NORMAL, sig->value, sig->orig);
    // Moves the reference back to the older stamp. If a source's stamps trail a time-out report by
    // a second, five values are dropped, the sixth is posted here, and the seventh, newer than the
    // sixth, counts as on time.
    r->latest_sig_tv = sig->tv;
}
