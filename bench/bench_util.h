#pragma once
// What the benchmark programs share: a console reporter that keeps the time
// per item of every run, so that a program can set each case beside its
// baseline at the end, and the main routine around the benchmark library.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/sysbuf.h"

// Keeps, by benchmark name, the nanoseconds per processed item of each run
// that set an item count (per item, so that batches and threads compare
// alike). print_ratios() is called once all runs are done.
class per_item_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred)
                continue;
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end() && static_cast<double>(it->second) > 0)
                per_item[r.benchmark_name()] = 1e9 / static_cast<double>(it->second);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    virtual void print_ratios() const = 0;

protected:
    // The time of the run named other; 0 when there is none.
    double ns_of(const std::string &other) const
    {
        auto it = per_item.find(other);
        return it == per_item.end() ? 0 : it->second;
    }

    // The time of the run named like name with what replaced by with; 0 when
    // name does not hold what or there is no such run.
    double counterpart(const std::string &name, const char *what, const char *with) const
    {
        size_t at = name.find(what);
        if (at == std::string::npos)
            return 0;
        std::string other = name;
        other.replace(at, strlen(what), with);
        return ns_of(other);
    }

    std::map<std::string, double> per_item;
};

// Runs the benchmarks that the command line selects, with the memory pool
// set up. With a reporter, its ratios follow the runs; without one the
// library's own display reporter (--benchmark_format) shows them.
inline int bench_main(int argc, char **argv, per_item_reporter *reporter)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    sysbuf_init();
    if (reporter) {
        benchmark::RunSpecifiedBenchmarks(reporter);
        reporter->print_ratios();
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}
