// Memory pool against glibc malloc/free: one get and put of a size, and a
// batch of 64 gets then 64 puts, single-threaded and with 4 threads. The
// ratio pool/glibc of each pair is printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/lock.h"
#include "base/sysbuf.h"
#include "bench_util.h"

namespace {

// The allocator types share static get and put signatures, so the benchmark templates take them as
// a parameter and run the same loop over each.
struct pool_alloc {
    static void *get(size_t n) { return sysbuf_get(n); }
    static void put(void *p) { sysbuf_put(p); }
};

// What the pool cannot go below: the class lock taken and released once by
// the get and once by the put.
struct lock_floor {
    static lock *class_lock()
    {
        // One lock for all threads, so the runs with 4 threads contend for it. C++ makes the
        // initialisation of a local static happen once even when threads arrive together.
        static lock *l = lock_create(0, 0);
        return l;
    }
    static void *get(size_t)
    {
        // The size is ignored and each caller gets the same buffer, which is enough because the
        // benchmarks never write to it.
        static char buf[16];
        pthread_mutex_lock(&class_lock()->mutex);
        pthread_mutex_unlock(&class_lock()->mutex);
        return buf;
    }
    static void put(void *)
    {
        pthread_mutex_lock(&class_lock()->mutex);
        pthread_mutex_unlock(&class_lock()->mutex);
    }
};

struct libc_alloc {
    static void *get(size_t n) { return malloc(n); }
    static void put(void *p) { free(p); }
};

// Holds one block per thread at a time, so this measures the shortest reuse cycle. One item is one
// get plus its put.
template <typename A>
void BM_pair(benchmark::State &state)
{
    size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void *p = A::get(n);
        benchmark::DoNotOptimize(p);
        A::put(p);
    }
    state.SetItemsProcessed(state.iterations());
}

template <typename A>
void BM_batch(benchmark::State &state)
{
    size_t n = static_cast<size_t>(state.range(0));
    // Local to each thread: with 4 threads up to 256 blocks are out at once.
    void *held[64];
    for (auto _ : state) {
        // By reference, so that the pointer lands in held for the second loop, which puts the
        // blocks back in the order they were taken.
        for (auto &p : held) {
            p = A::get(n);
            benchmark::DoNotOptimize(p);
        }
        for (auto &p : held)
            A::put(p);
    }
    // Counts 64 pairs per iteration, which keeps items comparable with BM_pair.
    state.SetItemsProcessed(state.iterations() * 64);
}

void sizes(benchmark::internal::Benchmark *b)
{
    // Gives 4, 16, 64, 256, 1024 and 4096; steps of four skip 2048, so it is added by hand.
    for (long n = 4; n <= 4096; n *= 4)
        b->Arg(n);
    b->Arg(2048);
}

// The type name becomes part of the benchmark's name, and ratio_reporter matches runs by it.
BENCHMARK_TEMPLATE(BM_pair, pool_alloc)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_pair, libc_alloc)->Apply(sizes);
// One size is enough, as lock_floor ignores it; 4 is also a libc_alloc size, so there is a run to
// compare with.
BENCHMARK_TEMPLATE(BM_pair, lock_floor)->Arg(4);
BENCHMARK_TEMPLATE(BM_batch, pool_alloc)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_batch, libc_alloc)->Apply(sizes);
// Wall time is used with threads because CPU time leaves out the time a thread sleeps on a lock.
BENCHMARK_TEMPLATE(BM_pair, pool_alloc)->Apply(sizes)->Threads(4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_pair, libc_alloc)->Apply(sizes)->Threads(4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_pair, lock_floor)->Arg(4)->Threads(4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_batch, pool_alloc)->Apply(sizes)->Threads(4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_batch, libc_alloc)->Apply(sizes)->Threads(4)->UseRealTime();

// Sets pool and glibc side by side.
class ratio_reporter : public per_item_reporter {
public:
    void print_ratios() const override
    {
        printf("\npool / glibc, ns per get+put (ratio above 1: the pool is slower)\n");
        printf("%-40s %8s %8s %7s\n", "case", "pool", "glibc", "ratio");
        for (const auto &[name, pool_ns] : per_item) {
            double libc_ns = counterpart(name, "pool_alloc", "libc_alloc");
            // Rows without a positive glibc time are skipped, which also avoids dividing by zero.
            // With 30 ns for the pool and 20 ns for glibc the ratio is 1.50.
            if (libc_ns > 0)
                printf("%-40s %8.1f %8.1f %7.2f\n", label(name).c_str(), pool_ns, libc_ns,
                       pool_ns / libc_ns);
        }
        printf("\nclass lock alone (two lock/unlock round trips) / glibc get+put\n");
        for (const auto &[name, floor_ns] : per_item) {
            double libc_ns = counterpart(name, "lock_floor", "libc_alloc");
            if (libc_ns > 0)
                printf("%-40s %8.1f %8.1f %7.2f\n", label(name).c_str(), floor_ns, libc_ns,
                       floor_ns / libc_ns);
        }
    }

private:
    static std::string label(std::string name)
    {
        // Cuts the type with both brackets, as one row covers two allocators:
        // BM_pair<pool_alloc>/4 becomes BM_pair/4. A name lacking either bracket stays whole.
        size_t a = name.find('<'), b = name.find('>');
        if (a != std::string::npos && b != std::string::npos)
            name.erase(a, b - a + 1);
        return name;
    }
};

} // namespace

int main(int argc, char **argv)
{
    ratio_reporter reporter;
    return bench_main(argc, argv, &reporter);
}
