// octstr_format against snprintf into a std::string, for the formats the
// system builds most: file names, AT commands and shell commands. Each case
// times both in the same loop and reports their ratio (goal: at most 1.5).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/octstr.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The octstr members are owned by the one static object in in() and are never destroyed, so each
// case may read them but none may free or change them. They feed %S, which takes an octstr
// pointer, while the const char members feed %s.
struct inputs {
    octstr *model = octstr_str_create("Lark_conf/");
    octstr *apn = octstr_str_create("cmnet");
    octstr *iface = octstr_str_create("lte0");
    const char *confpath = "/etc/conf/kxb/";
    const char *dir = "vehicle/";
    long seq = 123456;
    int cid = 1;
};

inputs &in()
{
    // Built on the first call, after main has begun, and then shared by both sides of each case.
    static inputs i;
    return i;
}

// One case: the octstr formatter and its snprintf equivalent.
struct format_case {
    // Returns a new octstr that the caller must destroy. Both sides are plain function pointers,
    // so each pays the same indirect call.
    octstr *(*ours)();
    std::string (*baseline)();
};

std::string via_snprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string via_snprintf(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // A negative result from vsnprintf gives an empty string.
    return std::string(buf, n < 0 ? 0 : n);
}

// The argument of a benchmark is the row number here, and the same number picks the label in
// case_names, so both arrays must keep the same order and length. Row 4 turns seq 123456 into hex
// 1e240, padded to eight digits: /etc/conf/kxb/cache/0001e240.dat.
const format_case cases[] = {
    {[] { return octstr_format("%s%s%S-can-in.xml", in().confpath, in().dir, in().model); },
     [] {
         return via_snprintf("%s%s%s-can-in.xml", in().confpath, in().dir,
                             octstr_get_cstr(in().model));
     }},
    {[] { return octstr_format("AT^NDISDUP=1,1,%S", in().apn); },
     [] { return via_snprintf("AT^NDISDUP=1,1,%s", octstr_get_cstr(in().apn)); }},
    {[] { return octstr_format("AT+CGDCONT=%d,\"IP\",\"%S\"", in().cid, in().apn); },
     [] {
         return via_snprintf("AT+CGDCONT=%d,\"IP\",\"%s\"", in().cid, octstr_get_cstr(in().apn));
     }},
    {[] { return octstr_format("ifconfig %S up; route add default dev %S", in().iface, in().iface); },
     [] {
         return via_snprintf("ifconfig %s up; route add default dev %s",
                             octstr_get_cstr(in().iface), octstr_get_cstr(in().iface));
     }},
    {[] { return octstr_format("%scache/%08lx.dat", in().confpath, in().seq); },
     [] { return via_snprintf("%scache/%08lx.dat", in().confpath, in().seq); }},
};

const char *const case_names[] = {"can_file_name", "at_ndisdup", "at_cgdcont", "shell_route",
                                  "cache_file_name"};

void bm_octstr_format(benchmark::State &state)
{
    const format_case &c = cases[state.range(0)];
    for (auto _ : state) {
        octstr *os = c.ours();
        benchmark::DoNotOptimize(os);
        // Destroyed inside the timed loop, to match the std::string destructor that runs at the
        // end of each pass on the other side.
        octstr_destroy(os);
    }
    state.SetLabel(case_names[state.range(0)]);
}

void bm_snprintf_string(benchmark::State &state)
{
    const format_case &c = cases[state.range(0)];
    for (auto _ : state) {
        std::string s = c.baseline();
        benchmark::DoNotOptimize(s);
    }
    state.SetLabel(case_names[state.range(0)]);
}

// Both sides in the same run, in alternating batches, so that drift of the
// machine affects them alike; "ratio" is octstr time over snprintf time.
void bm_format_ratio(benchmark::State &state)
{
    const format_case &c = cases[state.range(0)];
    // The clock is read around a whole batch, so its own cost is spread over 256 calls.
    constexpr int batch = 256;
    clock_type::duration ours{}, base{};
    for (auto _ : state) {
        auto t0 = clock_type::now();
        for (int i = 0; i < batch; i++) {
            octstr *os = c.ours();
            benchmark::DoNotOptimize(os);
            octstr_destroy(os);
        }
        // One reading ends the octstr batch and starts the snprintf batch.
        auto t1 = clock_type::now();
        for (int i = 0; i < batch; i++) {
            std::string s = c.baseline();
            benchmark::DoNotOptimize(s);
        }
        auto t2 = clock_type::now();
        ours += t1 - t0;
        base += t2 - t1;
    }
    // Calls per side: 1000 iterations make 256000. The time the library itself reports for an
    // iteration covers both batches, so the per-call figures are in the counters.
    double n = static_cast<double>(state.iterations()) * batch;
    double ours_ns = std::chrono::duration<double, std::nano>(ours).count() / n;
    double base_ns = std::chrono::duration<double, std::nano>(base).count() / n;
    state.counters["octstr_ns"] = ours_ns;
    state.counters["snprintf_ns"] = base_ns;
    // A ratio of 0 means that no baseline time was measured.
    state.counters["ratio"] = base_ns > 0 ? ours_ns / base_ns : 0;
    state.SetLabel(case_names[state.range(0)]);
}

constexpr int n_cases = sizeof cases / sizeof cases[0];

}  // namespace

// DenseRange includes its upper end, hence n_cases - 1.
BENCHMARK(bm_octstr_format)->DenseRange(0, n_cases - 1);
BENCHMARK(bm_snprintf_string)->DenseRange(0, n_cases - 1);
BENCHMARK(bm_format_ratio)->DenseRange(0, n_cases - 1);

BENCHMARK_MAIN();
