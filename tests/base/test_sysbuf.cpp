// Memory pool: class choice, charging, chunk reuse, zeroing and copying, the
// exit on an exhausted budget, and the counters under several threads.
//
// A case that depends on what the pool has done before runs in a fresh
// process (a "threadsafe" death test re-executes this program), on the real
// chunked pool even in builds that hand requests to the C library.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <pthread.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/log.h"
#include "base/sysbuf.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Exercises the pool through the buffers it returns and through its total charge and class
// statistics. Cases that need a known starting state are plain functions listed in tables; a
// parameterized test runs each in a re-executed process, where the pool's mode must be chosen
// before the first request and CHILD_CHECK turns a mismatch into exit status 2. The exhaustion
// cases run the same way but must end in the pool's own exit with status 1. The remaining tests
// share a process with each other, so they measure charges as differences, not as absolute totals.
constexpr int CLASS_8 = 1;

sysbuf_class_stats stats(int index)
{
    sysbuf_class_stats s{};
    EXPECT_EQ(sysbuf_get_class_stats(index, &s), 0);
    return s;
}

// Check inside a child: report and leave with status 2 on a mismatch.
#define CHILD_CHECK(cond, ...)                                                \
    do {                                                                      \
        if (!(cond)) {                                                        \
            fprintf(stderr, "line %d: %s: ", __LINE__, #cond);                \
            fprintf(stderr, __VA_ARGS__);                                     \
            fprintf(stderr, "\n");                                            \
            _exit(2);                                                         \
        }                                                                     \
    } while (0)

// Starts the real pool in this (fresh) process and sends log lines to
// standard error only.
void child_start()
{
    // The mode is accepted only while no pool exists, so success here also shows that no pool was
    // built earlier in this process.
    CHILD_CHECK(sysbuf_init_mode(0) == 0, "the pool existed before the case");
    log_init_path("/nonexistent/log_socket", "KXB", 1, LOG_OPT_NOSOCKET | LOG_OPT_STDERR);
}

// The vector holds plain pointers, so dropping it returns nothing to the pool and the buffers stay
// charged. Callers use that to fill a chunk exactly.
std::vector<void *> take(unsigned long size, int n)
{
    std::vector<void *> v;
    for (int i = 0; i < n; i++)
        v.push_back(sysbuf_get(size));
    return v;
}

// --- cases run in a fresh process, each a small story of the pool ---------

void case_first_chunk_charge()
{
    CHILD_CHECK(sysbuf_mem_total() == 0, "%u", sysbuf_mem_total());
    sysbuf_get(8);
    // The first request charges a whole chunk at once: 203 buffers of 8 bytes, 1624 in all.
    CHILD_CHECK(sysbuf_mem_total() == 8 * 203, "%u", sysbuf_mem_total());
    take(8, 202);
    CHILD_CHECK(sysbuf_mem_total() == 8 * 203, "the chunk's 202 others charged: %u",
                sysbuf_mem_total());
    // Class sizes are 4 << index, so index 1 is the 8-byte class.
    CHILD_CHECK(stats(CLASS_8).full_chunks == 1, "chunk not on the full list");
    // 5 bytes round up to the 8-byte class, whose only chunk is full, so another 1624 is charged.
    sysbuf_get(5);
    CHILD_CHECK(sysbuf_mem_total() == 2 * 8 * 203, "second chunk: %u", sysbuf_mem_total());
    // A returned pooled buffer is reused, never given back to the budget.
    sysbuf_put(sysbuf_get(3));
    // Read after the 4-byte class has been charged for its chunk, so the requests below must add
    // nothing.
    uint32_t before = sysbuf_mem_total();
    void *a = sysbuf_get(4);
    sysbuf_put(a);
    CHILD_CHECK(sysbuf_get(2) == a, "freed buffers are not reused last-in first-out");
    CHILD_CHECK(sysbuf_mem_total() == before, "%u != %u", sysbuf_mem_total(), before);
}

// Returning buffers does not by itself make a full chunk available again; a later request has to
// reclaim it, and that request passes over the chunk filled last. The 50 free buffers are
// therefore used only after another chunk has filled.
void case_latest_full_chunk_left_alone()
{
    std::vector<void *> first = take(8, 203);
    for (int i = 0; i < 50; i++)
        sysbuf_put(first[i]);
    // The only full chunk is the one filled last: a new chunk is made.
    sysbuf_get(8);
    CHILD_CHECK(sysbuf_mem_total() == 2 * 8 * 203, "%u", sysbuf_mem_total());
    sysbuf_class_stats s = stats(CLASS_8);
    CHILD_CHECK(s.full_chunks == 1 && s.avail_chunks == 1, "full %u avail %u", s.full_chunks,
                s.avail_chunks);
    // Once the second chunk has filled, the first one is second on the full
    // list and is reused.
    take(8, 202);
    void *reused = sysbuf_get(8);
    CHILD_CHECK(sysbuf_mem_total() == 2 * 8 * 203, "charged a third chunk: %u",
                sysbuf_mem_total());
    // An unchanged charge does not tell where the buffer came from, so its address is looked up
    // among the 50 returned ones.
    bool from_first = false;
    for (int i = 0; i < 50; i++)
        from_first |= first[i] == reused;
    CHILD_CHECK(from_first, "the buffer does not come from the reclaimed chunk");
}

// Pins the reclaim threshold: the second chunk on the full list is used again with 10 of its 203
// buffers free, but not with 9. Without a reclaim the request makes a third chunk and the charge
// grows by 1624.
void reclaim_with_free(int freed, bool reclaimed)
{
    std::vector<void *> first = take(8, 203);
    take(8, 203);  // a second chunk, filled: the first is now second on the full list
    for (int i = 0; i < freed; i++)
        sysbuf_put(first[i]);
    uint32_t before = sysbuf_mem_total();
    sysbuf_get(8);
    uint32_t grown = sysbuf_mem_total() - before;
    CHILD_CHECK(grown == (reclaimed ? 0u : 8u * 203), "%d free buffers: charged %u", freed,
                grown);
}
void case_reclaim_9() { reclaim_with_free(9, false); }
void case_reclaim_10() { reclaim_with_free(10, true); }

// Only the bytes asked for are cleared, not the whole class buffer. The case depends on last-in
// first-out reuse to get its own dirty buffer back.
void case_getz_zeroes_requested_bytes()
{
    unsigned char *a = static_cast<unsigned char *>(sysbuf_get(4));
    memset(a, 0xAB, 4);
    sysbuf_put(a);
    unsigned char *b = static_cast<unsigned char *>(sysbuf_getz(3));
    CHILD_CHECK(a == b, "not the same buffer");
    CHILD_CHECK(b[0] == 0 && b[1] == 0 && b[2] == 0, "%02x %02x %02x", b[0], b[1], b[2]);
    CHILD_CHECK(b[3] == 0xAB, "the fourth byte was touched: %02x", b[3]);
    // A fresh chunk comes zeroed.
    unsigned char *c = static_cast<unsigned char *>(sysbuf_get(100));
    // A request of 100 falls in the 128-byte class, and the whole buffer is checked.
    for (int i = 0; i < 128; i++)
        CHILD_CHECK(c[i] == 0, "byte %d of a fresh buffer", i);
}

void case_duplicate()
{
    unsigned char *a = static_cast<unsigned char *>(sysbuf_get(3000));
    // Fills all 4096 bytes that 3000 rounds up to, so a copy of just the requested length would
    // show.
    for (int i = 0; i < 4096; i++)
        a[i] = static_cast<unsigned char>(i * 7 + 1);
    unsigned char *d = static_cast<unsigned char *>(sysbuf_duplicate(a));
    CHILD_CHECK(d && d != a, "no copy");
    CHILD_CHECK(sysbuf_size(d) == 4096, "%u", sysbuf_size(d));
    CHILD_CHECK(memcmp(a, d, 4096) == 0, "the copy differs");
    // A pooled buffer is copied as a whole class buffer.
    unsigned char *p = static_cast<unsigned char *>(sysbuf_get(20));
    memset(p, 0x5A, 32);
    unsigned char *pd = static_cast<unsigned char *>(sysbuf_duplicate(p));
    CHILD_CHECK(sysbuf_size(pd) == 32 && memcmp(p, pd, 32) == 0, "pooled copy");
    CHILD_CHECK(sysbuf_duplicate(nullptr) == nullptr, "null gives a copy");
}

// Blocks above 2048 bytes, unlike pooled buffers, give their charge back when returned. The charge
// is the size rounded up to a power of two plus 12: 2049 gives 4096 + 12 = 4108, and 4097 gives
// 8192 + 12 = 8204.
void case_large_charge_given_back()
{
    uint32_t base = sysbuf_mem_total();
    void *a = sysbuf_get(2049);
    CHILD_CHECK(sysbuf_mem_total() - base == 4108, "%u", sysbuf_mem_total() - base);
    void *b = sysbuf_get(4097);
    CHILD_CHECK(sysbuf_mem_total() - base == 4108 + 8204, "%u", sysbuf_mem_total() - base);
    // The older block goes first, so the amount given back must belong to this block and not to
    // the latest one.
    sysbuf_put(a);
    CHILD_CHECK(sysbuf_mem_total() - base == 8204, "%u", sysbuf_mem_total() - base);
    sysbuf_put(b);
    CHILD_CHECK(sysbuf_mem_total() == base, "%u", sysbuf_mem_total());
}

void case_put_null()
{
    sysbuf_put(nullptr);
    fprintf(stderr, "returned\n");
}

// Threads get and put buffers of several classes, large blocks included; at
// the end every buffer is back and the charge is exactly what the chunks hold.
pthread_barrier_t hammer_start;

// Fills each buffer with a random mark and checks its first and last byte before returning it, so
// a buffer held by two threads shows up as a foreign mark. A non-null result reports that.
void *hammer(void *arg)
{
    // The argument is the seed, 1 to 4, so each thread repeats its own sequence of choices from
    // run to run.
    std::mt19937 rng(static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg)));
    // 8 and 24 are listed twice to be drawn more often; 2000 uses the largest pooled class and
    // 3000 is a large block.
    static const unsigned long sizes[] = {3, 8, 24, 60, 8, 24, 2000, 3000};
    struct held_buf {
        unsigned char *b;
        unsigned long size;
        unsigned char mark;
    };
    std::vector<held_buf> held;
    pthread_barrier_wait(&hammer_start);
    for (int i = 0; i < 200000; i++) {
        // An empty list forces a get, which keeps the modulo below from dividing by zero. At 300
        // held buffers a put is forced, which bounds the memory in use.
        if (held.size() < 300 && (held.empty() || rng() % 3 != 0)) {
            unsigned long size = sizes[rng() % 8];
            unsigned char *b = static_cast<unsigned char *>(sysbuf_get(size));
            unsigned char mark = static_cast<unsigned char>(rng());
            memset(b, mark, size);
            held.push_back({b, size, mark});
        } else {
            size_t k = rng() % held.size();
            const held_buf &h = held[k];
            // Nobody else wrote into a buffer while this thread held it.
            if (h.b[0] != h.mark || h.b[h.size - 1] != h.mark)
                return reinterpret_cast<void *>(1);
            // h refers to the slot held[k], so the buffer must be returned before the last element
            // overwrites that slot.
            sysbuf_put(h.b);
            held[k] = held.back();
            held.pop_back();
        }
    }
    for (auto &h : held)
        sysbuf_put(h.b);
    return nullptr;
}

void case_threads_keep_counts()
{
    pthread_t t[4];
    // The count must match the threads started below; with fewer threads the barrier would never
    // open.
    pthread_barrier_init(&hammer_start, nullptr, 4);
    for (uintptr_t i = 0; i < 4; i++)
        pthread_create(&t[i], nullptr, hammer, reinterpret_cast<void *>(i + 1));
    for (auto &th : t) {
        void *r = nullptr;
        pthread_join(th, &r);
        CHILD_CHECK(r == nullptr, "a buffer was handed out twice");
    }
    // The large blocks have given their charge back by now, so only chunks count; one chunk of the
    // 8-byte class adds 1624.
    uint64_t charged = 0;
    for (int i = 0; i < 10; i++) {
        sysbuf_class_stats s = stats(i);
        CHILD_CHECK(s.avail_buffers == s.total_buffers, "class %u: %u of %u free", s.size,
                    s.avail_buffers, s.total_buffers);
        // The chunks on the three lists must account for every buffer, so a chunk lost from a list
        // by a race is noticed.
        CHILD_CHECK(s.total_buffers ==
                        s.count * (s.free_chunks + s.avail_chunks + s.full_chunks),
                    "class %u", s.size);
        charged += uint64_t{s.size} * s.total_buffers;
    }
    CHILD_CHECK(sysbuf_mem_total() == charged, "charged %u, chunks hold %llu",
                sysbuf_mem_total(), static_cast<unsigned long long>(charged));
}

// Requests handed to the C library keep the same charging.
void case_malloc_mode_charging()
{
    // This case picks the mode itself, which is why its table entry does not start the chunked
    // pool.
    CHILD_CHECK(sysbuf_init_mode(1) == 0, "the pool existed before the case");
    CHILD_CHECK(sysbuf_init_mode(0) == -1, "mode changed under a built pool");
    std::vector<void *> v = take(8, 203);
    CHILD_CHECK(sysbuf_mem_total() == 8 * 203, "%u", sysbuf_mem_total());
    sysbuf_get(8);
    CHILD_CHECK(sysbuf_mem_total() == 2 * 8 * 203, "%u", sysbuf_mem_total());
    // The returned buffer stays within the charge, so the next request of its class is covered
    // without a new one.
    sysbuf_put(v[0]);
    sysbuf_get(8);
    CHILD_CHECK(sysbuf_mem_total() == 2 * 8 * 203, "%u", sysbuf_mem_total());
    void *a = sysbuf_get(3000);
    CHILD_CHECK(sysbuf_mem_total() == 2 * 8 * 203 + 4108, "%u", sysbuf_mem_total());
    memset(a, 0x11, 4096);
    // The copy is charged 4108 of its own, so both blocks must go back before the total is 3248
    // again.
    void *d = sysbuf_duplicate(a);
    CHILD_CHECK(memcmp(a, d, 4096) == 0, "copy");
    sysbuf_put(a);
    sysbuf_put(d);
    CHILD_CHECK(sysbuf_mem_total() == 2 * 8 * 203, "%u", sysbuf_mem_total());
}

struct fresh_case {
    const char *name;
    std::function<void()> run;
    bool real_pool;       // start the chunked pool first
    const char *stderr_re; // what the case must write to standard error
};

// An empty pattern matches any output, which leaves the exit status as the only check.
const fresh_case fresh_cases[] = {
    {"FirstChunkCharge", case_first_chunk_charge, true, ""},
    {"LatestFullChunkLeftAlone", case_latest_full_chunk_left_alone, true, ""},
    {"NineFreeNotReclaimed", case_reclaim_9, true, ""},
    {"TenFreeReclaimed", case_reclaim_10, true, ""},
    {"GetzZeroesRequestedBytes", case_getz_zeroes_requested_bytes, true, ""},
    {"DuplicateCopiesWholeBuffer", case_duplicate, true, ""},
    {"LargeChargeGivenBack", case_large_charge_given_back, true, ""},
    {"PutNullLogsAndReturns", case_put_null, true, "error: .*null pointer\n.*returned"},
    {"ThreadsKeepCounts", case_threads_keep_counts, true, ""},
    {"MallocModeCharging", case_malloc_mode_charging, false, ""},
};

// googletest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const fresh_case &c, std::ostream *os) { *os << c.name; }

class PoolFresh : public ::testing::TestWithParam<fresh_case> {};

TEST_P(PoolFresh, Case)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fresh_case &c = GetParam();
    // Status 0 is reached only when the case returns; a failed CHILD_CHECK has already left with
    // 2.
    EXPECT_EXIT(
        {
            if (c.real_pool)
                child_start();
            c.run();
            _exit(0);
        },
        ::testing::ExitedWithCode(0), c.stderr_re);
}

INSTANTIATE_TEST_SUITE_P(Pool, PoolFresh, ::testing::ValuesIn(fresh_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- the exit on an exhausted budget ----------------------------------------

void exhaust_pooled()
{
    // Other classes hold free buffers; they do not help a class that needs a
    // chunk of its own.
    for (void *b : take(16, 145))
        sysbuf_put(b);
    // A chunk takes 32 * 2048 = 65536 bytes. Beside the 2320 bytes of the 16-byte chunk 255 of
    // them fit, and the next would pass 16777216.
    for (;;)
        sysbuf_get(2048);
}

void exhaust_large()
{
    // Each block is charged 1048576 + 12 bytes, so 15 fit and the sixteenth ends the process.
    for (;;)
        sysbuf_get(1 << 20);
}

void exhaust_unrepresentable()
{
    sysbuf_get(~0ul);
}

void exhaust_just_past_32_bits()
{
    // Rounds up to 2^32, which is 0 in a 32-bit size; the request must be refused although a
    // wrapped charge would look tiny.
    sysbuf_get((1ul << 31) + 1);
}

// The size travels in the pointer value itself. The loop ends only with the process.
void *exhaust_thread(void *arg)
{
    unsigned long size = reinterpret_cast<uintptr_t>(arg);
    for (;;)
        sysbuf_get(size);
    return nullptr;
}

// Several threads pass the budget at once: one dumps and exits, none hangs.
void exhaust_threads()
{
    // If the threads hang, SIGALRM kills the child, and death by a signal does not count as exit
    // status 1, so the test fails instead of stalling.
    alarm(20);
    static const unsigned long sizes[] = {2048, 1024, 512, 5000, 100000, 256};
    pthread_t t[6];
    for (int i = 0; i < 6; i++)
        pthread_create(&t[i], nullptr, exhaust_thread, reinterpret_cast<void *>(sizes[i]));
    // Returning early would reach the _exit(0) in the test before the budget runs out.
    for (auto &th : t)
        pthread_join(th, nullptr);
}

struct exhaust_case {
    const char *name;
    void (*run)();
    const char *stderr_re;
};

// The group has to match ten times, once for each pooled class.
#define DUMP_RE                                                                          \
    "info: .*Total buffer size: [0-9]+kB\n.*Total available buffer size: [0-9]+kB\n"     \
    "(.*Dumping size [0-9]+: \n.*Free/Total [0-9]+/[0-9]+\n){10}"

// The index in a message follows size = 4 << index: 18 is 2^20, 30 is 2^32 and 62 is 2^64. The two
// oversized requests fail with nothing charged, hence the total of 0MB.
const exhaust_case exhaust_cases[] = {
    {"PooledClass", exhaust_pooled,
     "error: .*Exceed memory maximum limits total: 1[56]MB, limit: 16MB, size 2048, count 32\n"
     ".*" DUMP_RE},
    {"LargeBlock", exhaust_large,
     "Exceed memory maximum limits total: 1[56]MB, limit: 16MB, index 18\n.*" DUMP_RE},
    {"UnrepresentableSize", exhaust_unrepresentable,
     "Exceed memory maximum limits total: 0MB, limit: 16MB, index 62\n"},
    {"SizeAbove32Bits", exhaust_just_past_32_bits,
     "Exceed memory maximum limits total: 0MB, limit: 16MB, index 30\n"},
    {"SeveralThreadsAtOnce", exhaust_threads, "Exceed memory maximum limits.*" DUMP_RE},
};

void PrintTo(const exhaust_case &c, std::ostream *os) { *os << c.name; }

class PoolExhausted : public ::testing::TestWithParam<exhaust_case> {};

TEST_P(PoolExhausted, EndsWithStatusOneAfterTheDump)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const exhaust_case &c = GetParam();
    // Reaching _exit(0) means the pool let the case return, which fails the test. Under
    // AddressSanitizer leak tracking is off because the loops drop their buffers.
    EXPECT_EXIT(
        {
#if defined(__SANITIZE_ADDRESS__)
            __lsan_disable();
#endif
            child_start();
            c.run();
            _exit(0);
        },
        ::testing::ExitedWithCode(1), c.stderr_re);
}

INSTANTIATE_TEST_SUITE_P(Pool, PoolExhausted, ::testing::ValuesIn(exhaust_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- what does not depend on the pool's history -----------------------------

struct class_case {
    unsigned long request;
    uint32_t size;
};

// The requests sit on both sides of class limits, such as 64 and 65; a request of 0 still gets a
// 4-byte buffer.
const class_case class_cases[] = {
    {0, 4}, {1, 4}, {4, 4}, {5, 8}, {8, 8}, {9, 16}, {64, 64}, {65, 128},
    {1024, 1024}, {1025, 2048}, {2048, 2048}, {2049, 4096}, {4096, 4096}, {4097, 8192},
};

TEST(Pool, ClassOfRequest)
{
    for (const class_case &c : class_cases) {
        void *b = sysbuf_get(c.request);
        EXPECT_EQ(sysbuf_size(b), c.size) << "request " << c.request;
        // Above 2048 the cost includes the 12 extra bytes and no longer equals the size.
        if (c.size <= 2048) {
            EXPECT_EQ(sysbuf_cost(c.request), c.size) << "request " << c.request;
        }
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % alignof(std::max_align_t), 0u)
            << "request " << c.request;
        sysbuf_put(b);
    }
}

TEST(Pool, LargeBlockChargeIsRoundedSizePlusHeader)
{
    struct {
        unsigned long request;
        uint32_t charge;
    } cases[] = {{2049, 4108}, {4096, 4108}, {4097, 8204}, {100000, 131084}};
    for (const auto &c : cases) {
        uint32_t before = sysbuf_mem_total();
        void *b = sysbuf_get(c.request);
        EXPECT_EQ(sysbuf_mem_total() - before, c.charge) << "request " << c.request;
        EXPECT_EQ(sysbuf_cost(c.request), c.charge) << "request " << c.request;
        sysbuf_put(b);
        EXPECT_EQ(sysbuf_mem_total(), before) << "request " << c.request;
    }
}

TEST(Pool, ClassTable)
{
    static const uint32_t counts[] = {254, 203, 145, 92, 53, 32, 32, 32, 32, 32};
    for (int i = 0; i < 10; i++) {
        sysbuf_class_stats s = stats(i);
        EXPECT_EQ(s.size, 4u << i);
        EXPECT_EQ(s.count, counts[i]);
    }
    // Index 10 is accepted but reports size 0, while 11 and -1 are refused.
    EXPECT_EQ(stats(10).size, 0u);
    sysbuf_class_stats s;
    EXPECT_EQ(sysbuf_get_class_stats(11, &s), -1);
    EXPECT_EQ(sysbuf_get_class_stats(-1, &s), -1);
    EXPECT_EQ(sysbuf_mem_max(), 16777216u);
}

TEST(Pool, RecordsBuiltInPoolBuffers)
{
    struct rec {
        std::atomic<int> n{7};
        char text[40];
    };
    rec *r = sysbuf_new<rec>();
    // The 7 shows that the member initializer ran; text has no initializer, so its zero must come
    // from sysbuf_new.
    EXPECT_EQ(r->n.load(), 7);
    EXPECT_EQ(r->text[0], 0);
    sysbuf_delete(r);
    sysbuf_delete<rec>(nullptr);
}

} // namespace
