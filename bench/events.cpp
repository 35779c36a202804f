// Event delivery: a flat record and a record with a byte-string member,
// posted from one loop to a handler in another loop (paced so that the
// queue stays small) and to a handler in the poster's own loop.
// Baselines in the same run: a bare libev loop woken by ev_async with a
// mutex-guarded queue of the same records (cross-loop), and a direct call
// through a table of functions (same loop). Throughput and median latency
// are reported with their ratios to the baselines.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <ev.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/config_manager.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "runtime/rtu.h"
#include "runtime/rtu_internal.h"

namespace {

const int BENCH_FLAT = 0x02010E01;
const int BENCH_DEEP = 0x02010E02;
const int kBatch = 20000;
// The poster spins while it is more than this many events ahead of the receiver: with nothing
// received yet, event 200 of a batch is still posted and event 201 waits for the first receipt.
const long kMaxInFlight = 200;  // keeps the receiving queue far below the pool budget

// The flat record: the header and 32 bytes of fields.
struct flat_rec {
    // The header must stay the first member, because handlers and create functions cast between
    // event pointers and whole records.
    event e;
    // This must sit at the same offset as in deep_rec, since on_event reads it through flat_rec
    // for both kinds.
    int64_t ts;
    int64_t a;
    int64_t b;
    int64_t c;
};

struct deep_rec {
    event e;
    int64_t ts;
    octstr *s;
};

// The source must be a full flat_rec behind its header, as the whole record is copied. The id is
// written after the memcpy, which would otherwise overwrite it.
event *flat_create(int id, const event *src)
{
    if (!src)
        return nullptr;
    flat_rec *r = static_cast<flat_rec *>(sysbuf_get(sizeof(flat_rec)));
    memcpy(r, src, sizeof(flat_rec));
    r->e.name = id;
    return &r->e;
}

event *deep_create(int id, const event *src)
{
    if (!src)
        return nullptr;
    const deep_rec *s = reinterpret_cast<const deep_rec *>(src);
    deep_rec *r = static_cast<deep_rec *>(sysbuf_get(sizeof(deep_rec)));
    *r = *s;
    // The assignment above copied the pointer, so the string is duplicated here to give the copy
    // its own. Without this, deep_destroy would free the string still shared with the source, here
    // the static one from deep_text.
    r->s = octstr_duplicate(s->s);
    r->e.name = id;
    return &r->e;
}

void deep_destroy(event *e)
{
    deep_rec *r = reinterpret_cast<deep_rec *>(e);
    // The string goes first, because its pointer is read from the buffer that is then given back.
    octstr_destroy(r->s);
    sysbuf_put(r);
}

// A flat record owns nothing outside its own buffer, so it has no destroy function, unlike the
// deep one.
const event_ops flat_ops = {flat_create, nullptr, sizeof(flat_rec)};
const event_ops deep_ops = {deep_create, deep_destroy, sizeof(deep_rec)};

// The steady clock does not jump with changes of the wall time, and stamps taken on different
// threads can be subtracted.
int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What the receivers see.
std::atomic<long> received{0};
std::vector<int64_t> latencies;  // written by the one receiving thread

// Stores a sample only while the reserved space lasts, so the vector does not reallocate in
// mid-measurement. With room for 1048576 samples, 52 batches of 20000 fit whole; later events are
// still counted but leave the median unchanged.
void note_latency(int64_t ts)
{
    if (latencies.size() < latencies.capacity())
        latencies.push_back(now_ns() - ts);
    // The count rises after the sample is stored, and its release pairs with the acquire in
    // wait_received. A thread that sees the full count can therefore read the latencies without a
    // lock.
    received.fetch_add(1, std::memory_order_release);
}

void on_event(rtu_event *ev, void *)
{
    // Both records keep their time stamp right after the header.
    note_latency(reinterpret_cast<flat_rec *>(ev->data)->ts);
}

// Partly reorders the vector instead of sorting it. For an even size it takes the upper of the two
// middle values: 10, 20, 30, 40 gives index 2, so 30. An empty vector gives 0.
double median_of(std::vector<int64_t> &v)
{
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return static_cast<double>(v[v.size() / 2]);
}

// Here n is a running total since the program started, not a batch size, because the counter is
// not reset between cases.
void wait_received(long n)
{
    while (received.load(std::memory_order_acquire) < n)
        std::this_thread::yield();
}

bool g_ready = false;
rtu_loop *loop_a, *loop_b;
std::string g_dir;

void setup_runtime()
{
    if (g_ready)
        return;
    g_ready = true;
    char tmpl[] = "/tmp/kxb_bench_XXXXXX";
    char *d = mkdtemp(tmpl);
    if (!d)
        abort();
    std::string dir = std::string(d) + "/";
    g_dir = dir;
    {
        // The inner scope closes the stream, so the file is complete on disk before
        // config_manager_init reads it. The loop names in it are the ones looked up after
        // rtu_create_loops.
        std::ofstream cfg(dir + "config.xml");
        cfg << "<config><array name=\"config_manager\"><key name=\"loop_names\">main,a,b</key>"
               "</array></config>\n";
    }
    log_init_path("/nonexistent", "KXB", LOG_LEVEL_ERROR, LOG_OPT_NOSOCKET);
    confpath_set(dir.c_str());
    config_manager_init((dir + "config.xml").c_str());
    event_ops_register(BENCH_FLAT, &flat_ops);
    event_ops_register(BENCH_DEEP, &deep_ops);
    rtu_create_loops();
    loop_a = rtu_get_loop("a");
    loop_b = rtu_get_loop("b");
    // The one receiving module belongs to loop b, so a post from loop a crosses threads and a post
    // from loop b does not. Its handlers are registered before either loop starts.
    rtu_module *rb = rtu_module_create("bench", "rb", "b");
    sys_state.store(SYS_STATE_PREPARE);
    rtu_module_register_event(rb, BENCH_FLAT, on_event, nullptr);
    rtu_module_register_event(rb, BENCH_DEEP, on_event, nullptr);
    sys_state.store(SYS_STATE_RUN);
    rtu_loop_start(loop_a, 1);
    rtu_loop_start(loop_b, 1);
}

// Runs fn on the loop's thread and waits for it.
struct call_ctx {
    void (*fn)(void *);
    void *arg;
    std::mutex m;
    std::condition_variable cv;
    bool done;
};

// The call context lives on this stack frame, so the function must not return before the loop
// thread has finished with it.
void run_on(rtu_loop *loop, void (*fn)(void *), void *arg)
{
    call_ctx c{fn, arg, {}, {}, false};
    rtu_loop_queue_call(loop, [](rtu_loop *, void *p, unsigned, double) {
        call_ctx *cc = static_cast<call_ctx *>(p);
        cc->fn(cc->arg);
        std::lock_guard<std::mutex> g(cc->m);
        cc->done = true;
        // Notifying with the lock held keeps the waiter from seeing done, returning and destroying
        // the condition variable before this call is through.
        cc->cv.notify_all();
    }, &c, 0, 0.0);
    std::unique_lock<std::mutex> lk(c.m);
    c.cv.wait(lk, [&]() { return c.done; });
}

octstr *deep_text()
{
    static octstr *s = octstr_str_create("engine.speed.signal.0123456789ab");  // 32 bytes
    return s;
}

struct post_job {
    int id;
    long base;
    bool paced;
};

// Runs on the posting loop's thread. When paced, it compares its position in the running total,
// base + i, with what has been received.
void post_batch(void *arg)
{
    post_job *j = static_cast<post_job *>(arg);
    for (long i = 0; i < kBatch; i++) {
        if (j->paced)
            while (j->base + i - received.load(std::memory_order_acquire) > kMaxInFlight)
                std::this_thread::yield();
        if (j->id == BENCH_FLAT) {
            flat_rec r{};
            // The stamp is taken after the pacing wait, so time spent holding back is not counted
            // as latency.
            r.ts = now_ns();
            r.a = i;
            rtu_post_event(BENCH_FLAT, &r);
        } else {
            deep_rec r{};
            r.ts = now_ns();
            // The string is lent to the record; the poster keeps it and uses it again for the next
            // event.
            r.s = deep_text();
            rtu_post_event(BENCH_DEEP, &r);
        }
    }
}

void report(benchmark::State &state, long events)
{
    state.SetItemsProcessed(events);
    state.counters["median_ns"] = median_of(latencies);
}

// Every case: a fresh latency record, one batch of kBatch events per
// iteration, then the report.
template <class Batch>
void run_batches(benchmark::State &state, Batch batch)
{
    // Clearing is possible without a lock because the batches of earlier cases returned only once
    // their events had been handled. A new batch function must keep to that.
    latencies.clear();
    latencies.reserve(1 << 20);
    long total = 0;
    for (auto _ : state) {
        batch();
        total += kBatch;
    }
    report(state, total);
}

// ---------------------------------------------------------------- kxb

// Posts a batch from the given loop and waits until the handler has them all.
void kxb_batches(benchmark::State &state, int id, rtu_loop *from, bool paced)
{
    setup_runtime();
    run_batches(state, [&]() {
        // The total is read before posting starts. With 40000 received so far, the batch is
        // finished when the counter reaches 60000.
        long base = received.load();
        post_job j{id, base, paced};
        run_on(from, post_batch, &j);
        // run_on returns when the posting is done, which in the cross-loop case can be before the
        // last events are handled.
        wait_received(base + kBatch);
    });
}

void BM_kxb_cross_loop(benchmark::State &state, int id)
{
    kxb_batches(state, id, loop_a, true);
}

void BM_kxb_same_loop(benchmark::State &state, int id)
{
    kxb_batches(state, id, loop_b, false);  // the handler's own loop: on the spot
}

// ---------------------------------------------------------------- baselines

struct base_queue {
    struct ev_loop *loop = nullptr;
    ev_async wake;
    std::mutex m;
    std::deque<deep_rec> q;  // big enough for either record kind's data
    std::deque<flat_rec> qf;
    std::thread th;
};

base_queue *bq = nullptr;

// Swaps both queues out under the lock and handles the records outside it, so the poster is held
// up only for the swap. One wake-up may stand for many records, hence the whole queue is taken.
void base_drain(struct ev_loop *, ev_async *, int)
{
    std::deque<flat_rec> f;
    std::deque<deep_rec> d;
    {
        std::lock_guard<std::mutex> g(bq->m);
        f.swap(bq->qf);
        d.swap(bq->q);
    }
    for (flat_rec &r : f)
        note_latency(r.ts);
    for (deep_rec &r : d) {
        note_latency(r.ts);
        octstr_destroy(r.s);
    }
}

void base_setup()
{
    if (bq)
        return;
    bq = new base_queue;
    bq->loop = ev_loop_new(EVFLAG_AUTO);
    ev_async_init(&bq->wake, base_drain);
    // The watcher is started before the thread enters ev_run, which would return at once if the
    // loop had no active watcher.
    ev_async_start(bq->loop, &bq->wake);
    bq->th = std::thread([]() { ev_run(bq->loop, 0); });
    bq->th.detach();
}

void BM_base_cross_loop(benchmark::State &state, int id)
{
    setup_runtime();
    base_setup();
    run_batches(state, [&]() {
        long base = received.load();
        for (long i = 0; i < kBatch; i++) {
            while (base + i - received.load(std::memory_order_acquire) > kMaxInFlight)
                std::this_thread::yield();
            bool was_empty;
            {
                std::lock_guard<std::mutex> g(bq->m);
                // Read before the push and under the lock: only a record entering an empty queue
                // needs a wake-up. Three records pushed before a drain cost one ev_async_send, and
                // the drain takes all three.
                was_empty = bq->q.empty() && bq->qf.empty();
                if (id == BENCH_FLAT) {
                    flat_rec r{};
                    r.ts = now_ns();
                    r.a = i;
                    bq->qf.push_back(r);
                } else {
                    deep_rec r{};
                    r.ts = now_ns();
                    // The drain destroys the string of each deep record, so the queue gets a
                    // duplicate. The stamp above is taken first, so this copy counts towards the
                    // latency.
                    r.s = octstr_duplicate(deep_text());
                    bq->q.push_back(r);
                }
            }
            if (was_empty)
                ev_async_send(bq->loop, &bq->wake);
        }
        wait_received(base + kBatch);
    });
}

typedef void (*direct_handler)(const event *e);

void direct_flat(const event *e)
{
    note_latency(reinterpret_cast<const flat_rec *>(e)->ts);
}

void direct_deep(const event *e)
{
    note_latency(reinterpret_cast<const deep_rec *>(e)->ts);
}

direct_handler direct_table[2] = {direct_flat, direct_deep};

void BM_base_same_loop(benchmark::State &state, int id)
{
    setup_runtime();
    // The handlers run inside the call on this same thread, so the batch is complete when the loop
    // ends and needs neither pacing nor waiting.
    run_batches(state, [&]() {
        for (long i = 0; i < kBatch; i++) {
            if (id == BENCH_FLAT) {
                flat_rec r{};
                r.ts = now_ns();
                r.a = i;
                benchmark::DoNotOptimize(&r);
                direct_table[0](&r.e);
            } else {
                deep_rec r{};
                r.ts = now_ns();
                r.s = deep_text();
                benchmark::DoNotOptimize(&r);
                direct_table[1](&r.e);
            }
        }
    });
}

// ---------------------------------------------------------------- ratios

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    // Keeps the two counters under the full benchmark name for the table in Finalize, then passes
    // the runs on for the usual console output.
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            auto it = r.counters.find("items_per_second");
            auto med = r.counters.find("median_ns");
            if (it != r.counters.end())
                rate[r.benchmark_name()] = it->second.value;
            if (med != r.counters.end())
                median[r.benchmark_name()] = med->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        printf("\n%-28s %14s %10s %12s %10s\n", "case", "events/s", "x baseline", "median ns",
               "x baseline");
        const char *cases[][2] = {
            {"BM_kxb_cross_loop/flat", "BM_base_cross_loop/flat"},
            {"BM_kxb_cross_loop/deep", "BM_base_cross_loop/deep"},
            {"BM_kxb_same_loop/flat", "BM_base_same_loop/flat"},
            {"BM_kxb_same_loop/deep", "BM_base_same_loop/deep"},
        };
        for (auto &c : cases) {
            std::string ours = find(c[0]), base = find(c[1]);
            // A pair is left out when either side did not run, for instance because of a benchmark
            // filter.
            if (ours.empty() || base.empty())
                continue;
            // 3 million events/s against a baseline of 4 million gives 0.75. Higher is better
            // here, while for the latency ratio below lower is better; a zero baseline gives 0.
            double rr = rate[base] > 0 ? rate[ours] / rate[base] : 0;
            double mr = median[base] > 0 ? median[ours] / median[base] : 0;
            printf("%-28s %14.0f %10.2f %12.0f %10.2f\n", c[0] + 3, rate[ours], rr, median[ours], mr);
        }
        printf("(events/s ratio: kxb / baseline; median latency ratio: kxb / baseline)\n");
    }

private:
    // Matches by prefix because UseRealTime adds a suffix to the registered name. Returns an empty
    // string when nothing matches.
    std::string find(const std::string &prefix)
    {
        for (auto &kv : rate)
            if (kv.first.rfind(prefix, 0) == 0)
                return kv.first;
        return "";
    }
    std::map<std::string, double> rate, median;
};

}  // namespace

// The capture names flat and deep become part of the benchmark names and must agree with the cases
// listed in Finalize.
BENCHMARK_CAPTURE(BM_base_cross_loop, flat, BENCH_FLAT)->UseRealTime();
BENCHMARK_CAPTURE(BM_kxb_cross_loop, flat, BENCH_FLAT)->UseRealTime();
BENCHMARK_CAPTURE(BM_base_cross_loop, deep, BENCH_DEEP)->UseRealTime();
BENCHMARK_CAPTURE(BM_kxb_cross_loop, deep, BENCH_DEEP)->UseRealTime();
BENCHMARK_CAPTURE(BM_base_same_loop, flat, BENCH_FLAT)->UseRealTime();
BENCHMARK_CAPTURE(BM_kxb_same_loop, flat, BENCH_FLAT)->UseRealTime();
BENCHMARK_CAPTURE(BM_base_same_loop, deep, BENCH_DEEP)->UseRealTime();
BENCHMARK_CAPTURE(BM_kxb_same_loop, deep, BENCH_DEEP)->UseRealTime();

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (!g_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(g_dir, ec);
    }
    // Loop threads still run: end without tearing down under them.
    fflush(stdout);
    _exit(0);
}
