// Delivery rules: which handlers run at once, which loops get a queued copy,
// what each receives and what the posting calls return.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/sysbuf.h"
#include "runtime/rtu_internal.h"
#include "support_rt.h"

namespace {

thread_local bool tl_in_post = false;

struct rec {
    std::string who;
    std::string loop;
    bool at_once;
    int name;
    int a;
    bool has_payload;
    octstr *s_ptr;
    std::string s_val;
};

std::mutex rec_mutex;
std::vector<rec> recs;

std::string current_loop_name()
{
    rtu_loop *l = rtu_get_current_loop();
    if (l)
        return rtu_loop_name(l);
    char name[17] = {0};
    prctl(PR_GET_NAME, name);
    return std::string("thread:") + name;
}

void record(const char *who, event *e, int id)
{
    rec r{who, current_loop_name(), tl_in_post, e ? e->name : 0, 0, e != nullptr, nullptr, ""};
    if (e && id == TEV_DEEP) {
        rt_deep *d = reinterpret_cast<rt_deep *>(e);
        r.a = d->n;
        r.s_ptr = d->s;
        r.s_val = octstr_get_cstr(d->s);
    }
    std::lock_guard<std::mutex> g(rec_mutex);
    recs.push_back(r);
}

int current_id = TEV_DEEP;

void proc_handler(event *e, proc *p)
{
    const char *who = octstr_get_cstr(p->name);
    record(who, e, current_id);
    // B edits its copy when it runs on the spot: later loops of the same post
    // see the record as B left it.
    if (e && current_id == TEV_DEEP && strcmp(who, "B") == 0 && tl_in_post)
        reinterpret_cast<rt_deep *>(e)->n = 99;
}

void main_handler(event *e, void *data)
{
    record(static_cast<const char *>(data), e, current_id);
}

std::vector<rec> take_recs()
{
    std::lock_guard<std::mutex> g(rec_mutex);
    std::vector<rec> out;
    out.swap(recs);
    return out;
}

const rec *find(const std::vector<rec> &v, const std::string &who)
{
    for (const rec &r : v)
        if (r.who == who)
            return &r;
    return nullptr;
}

int count(const std::vector<rec> &v, const std::string &who)
{
    int n = 0;
    for (const rec &r : v)
        n += r.who == who;
    return n;
}

// Loops main, x, y, can; procs A and B in x, C in y; M subscribed with
// event_register (loop "main"). Subscriptions in the order A, B, C, M, so
// the identifier reaches x first, then y, then main.
class Delivery : public ::testing::Test {
protected:
    void SetUp() override
    {
        rt_capture_log();
        rt_register_probe();
        rt_register_test_events();
        rt_setup_config("main,x,y,can", 2);
        rtu_enable_block_rst(0);
        rtu_create_loops();
        A = static_cast<probe_proc *>(rtu_module_create("probe", "A", "x")->proc);
        B = static_cast<probe_proc *>(rtu_module_create("probe", "B", "x")->proc);
        C = static_cast<probe_proc *>(rtu_module_create("probe", "C", "y")->proc);
        ASSERT_TRUE(A && B && C);
        sys_state.store(SYS_STATE_PREPARE);
        for (int id : {TEV_DEEP, TEV_BARE, TEV_HDR, TEV_FLAT, TEV_NOOPS, TEV_BAREOPS}) {
            proc_event_register(A, id, proc_handler);
            proc_event_register(B, id, proc_handler);
            proc_event_register(C, id, proc_handler);
            event_register(id, main_handler, const_cast<char *>("M"));
        }
        rt_start_loops_no_watchdog();
    }

    // Runs fn on the poster thread of the row and waits for it.
    void on_thread(const std::string &where, const std::function<void()> &fn)
    {
        if (where == "x" || where == "y") {
            ASSERT_TRUE(rt_run_on(rt_loop(where.c_str()), fn));
        } else if (where == "pool") {
            struct job {
                std::function<void()> fn;
                std::mutex m;
                std::condition_variable cv;
                bool done = false;
            } j;
            j.fn = fn;
            thpool_add_work(get_threadpool(), [](void *arg) {
                job *jj = static_cast<job *>(arg);
                jj->fn();
                std::lock_guard<std::mutex> g(jj->m);
                jj->done = true;
                jj->cv.notify_all();
            }, &j);
            std::unique_lock<std::mutex> lk(j.m);
            ASSERT_TRUE(j.cv.wait_for(lk, std::chrono::seconds(10), [&]() { return j.done; }));
        } else {
            fn();  // the main thread
        }
    }

    probe_proc *A = nullptr, *B = nullptr, *C = nullptr;
};

enum post_kind { EVENT_ADD, EVENT_ADD_LATER, BROADCAST, POST_EVENT, PROC_SEND };

struct row {
    const char *name;
    post_kind kind;
    const char *thread;   // "x", "y", "pool", "main"
    const char *expect;   // per handler A, B, C, M: '-' never, '!' at once, 'q' queued
};

const row rows[] = {
    {"add_on_x", EVENT_ADD, "x", "!!qq"},
    {"add_later_on_x", EVENT_ADD_LATER, "x", "!!qq"},
    {"broadcast_on_x", BROADCAST, "x", "!!qq"},
    {"post_event_on_x", POST_EVENT, "x", "!!qq"},
    {"add_on_y", EVENT_ADD, "y", "qq!q"},
    {"add_on_pool", EVENT_ADD, "pool", "qqqq"},
    {"add_on_main", EVENT_ADD, "main", "qqqq"},
    {"send_on_x", PROC_SEND, "x", "-!qq"},
    {"send_on_y", PROC_SEND, "y", "-qqq"},
    {"send_on_pool", PROC_SEND, "pool", "-qqq"},
    {"send_on_main", PROC_SEND, "main", "-qqq"},
};

void PrintTo(const row &r, std::ostream *os)
{
    *os << r.name;
}

class DeliveryRules : public Delivery, public ::testing::WithParamInterface<row> {};

TEST_P(DeliveryRules, HandlersCopiesAndResults)
{
    const row &r = GetParam();
    int result = 12345;
    octstr *poster_s = nullptr;
    on_thread(r.thread, [&]() {
        rt_deep d;
        memset(&d, 0, sizeof(d));
        d.s = octstr_str_create("hello");
        d.n = 1;
        poster_s = d.s;
        tl_in_post = true;
        switch (r.kind) {
        case EVENT_ADD: result = event_add(TEV_DEEP, &d); break;
        case EVENT_ADD_LATER: result = event_add_later(TEV_DEEP, &d); break;
        case BROADCAST: result = proc_event_broadcast(TEV_DEEP, &d); break;
        case POST_EVENT: result = rtu_post_event(TEV_DEEP, &d); break;
        case PROC_SEND: result = proc_event_send(A, TEV_DEEP, &d); break;
        }
        tl_in_post = false;
        // The poster's record is gone as soon as the post returns.
        octstr_destroy(d.s);
        d.n = -1;
    });
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(rt_flush_all());
    std::vector<rec> got = take_recs();

    const char *names[] = {"A", "B", "C", "M"};
    const char *loops[] = {"x", "x", "y", "main"};
    bool b_at_once = r.expect[1] == '!';
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(names[i]);
        char e = r.expect[i];
        if (e == '-') {
            EXPECT_EQ(count(got, names[i]), 0);
            continue;
        }
        ASSERT_EQ(count(got, names[i]), 1);
        const rec *h = find(got, names[i]);
        EXPECT_EQ(h->loop, loops[i]);
        EXPECT_EQ(h->at_once, e == '!');
        EXPECT_EQ(h->name, TEV_DEEP);
        EXPECT_EQ(h->s_val, "hello");
        EXPECT_NE(h->s_ptr, poster_s);
        // Loops served after B's on-the-spot run get copies of B's record.
        int want_a = (i >= 2 && b_at_once) ? 99 : 1;
        EXPECT_EQ(h->a, want_a);
    }
    // Within loop x, subscription order.
    int ia = -1, ib = -1;
    for (size_t k = 0; k < got.size(); k++) {
        if (got[k].who == "A")
            ia = static_cast<int>(k);
        if (got[k].who == "B")
            ib = static_cast<int>(k);
    }
    if (ia >= 0 && ib >= 0) {
        EXPECT_LT(ia, ib);
    }
    EXPECT_EQ(rt_deep_live.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, DeliveryRules, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<row> &info) {
                             return std::string(info.param.name);
                         });

// Identifiers without a record of their own, and records that must not
// reach handlers as null payloads.
struct null_row {
    const char *name;
    int id;
    int result;       // of event_add(id, nullptr)
    bool delivered;   // every handler gets a record whose name is the id
    const char *log;  // a line that must be logged, or null
};

const null_row null_rows[] = {
    {"bare_identifier", TEV_BARE, 0, true, nullptr},
    {"header_only_record", TEV_HDR, 0, true, nullptr},
    {"ops_without_create", TEV_BAREOPS, 0, true, nullptr},
    {"record_with_fields", TEV_FLAT, -1, false, "posted without its record"},
    {"no_ops_registered", TEV_NOOPS, -1, false, "can not find ops for event [0x2010f04]."},
};

void PrintTo(const null_row &r, std::ostream *os)
{
    *os << r.name;
}

class NullPayload : public Delivery, public ::testing::WithParamInterface<null_row> {};

TEST_P(NullPayload, EveryLoopItsRecordOrRefused)
{
    const null_row &r = GetParam();
    current_id = r.id;
    int result = 1;
    ASSERT_TRUE(rt_run_on(rt_loop("x"), [&]() { result = event_add(r.id, nullptr); }));
    EXPECT_EQ(result, r.result);
    ASSERT_TRUE(rt_flush_all());
    std::vector<rec> got = take_recs();
    if (r.delivered) {
        ASSERT_EQ(got.size(), 4u);
        for (const rec &h : got) {
            EXPECT_TRUE(h.has_payload) << h.who;
            EXPECT_EQ(h.name, r.id) << h.who;
        }
    } else {
        EXPECT_TRUE(got.empty());
    }
    if (r.log) {
        EXPECT_EQ(rt_log_count(r.log), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, NullPayload, ::testing::ValuesIn(null_rows),
                         [](const ::testing::TestParamInfo<null_row> &info) {
                             return std::string(info.param.name);
                         });

// proc_send_data: always queued to the proc's loop, data passed as it is.
class SendData : public Delivery, public ::testing::WithParamInterface<const char *> {};

struct send_seen {
    std::atomic<int> calls{0};
    std::string loop;
    void *data = nullptr;
    bool at_once = false;
};
send_seen seen;

TEST_P(SendData, QueuedToTheProcsLoop)
{
    A->on_callback = [](probe_proc *, void *data) {
        seen.loop = current_loop_name();
        seen.data = data;
        seen.at_once = tl_in_post;
        seen.calls++;
    };
    int payload = 7;
    int result = 1;
    on_thread(GetParam(), [&]() {
        tl_in_post = true;
        result = proc_send_data(A, &payload);
        tl_in_post = false;
    });
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(rt_wait_until([]() { return seen.calls.load() == 1; }, 30));
    EXPECT_EQ(seen.loop, "x");
    EXPECT_EQ(seen.data, &payload);
    EXPECT_FALSE(seen.at_once);
}

INSTANTIATE_TEST_SUITE_P(Threads, SendData, ::testing::Values("x", "y", "pool", "main"));

TEST_F(Delivery, SendDataWithoutCallbackOperationIsRefused)
{
    static const proc_ops no_callback = {nullptr, nullptr, nullptr, nullptr};
    C->ops = &no_callback;
    int x = 0;
    EXPECT_EQ(proc_send_data(C, &x), -1);
    EXPECT_EQ(proc_send_data(nullptr, &x), -1);
}

// Tasks: the handler on a pool thread, the result back on the module's loop,
// one task at a time, no restart from the completion callback.
struct task_seen {
    std::atomic<int> done{0};
    std::string handler_thread;
    std::string callback_loop;
    void *result = nullptr;
    int restart_from_callback = 1;
};
task_seen ts;
int task_result_object;

void *task_handler(rtu_module *, void *arg)
{
    ts.handler_thread = current_loop_name();
    // Waits until the test has tried a second task.
    std::atomic<int> *gate = static_cast<std::atomic<int> *>(arg);
    while (gate && !gate->load())
        usleep(1000);
    return &task_result_object;
}

void task_callback(rtu_module *m, void *result)
{
    ts.callback_loop = current_loop_name();
    ts.result = result;
    ts.restart_from_callback = rtu_module_run_asyntask(m, task_handler, nullptr, task_callback);
    ts.done++;
}

TEST_F(Delivery, TaskRunsOnPoolAndCompletesOnItsLoop)
{
    std::atomic<int> gate{0};
    int first = 1, second = 1;
    ASSERT_TRUE(rt_run_on(rt_loop("x"), [&]() {
        first = rtu_module_run_asyntask(A, task_handler, &gate, task_callback);
        second = rtu_module_run_asyntask(A, task_handler, &gate, task_callback);
    }));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, -1);
    EXPECT_EQ(rt_log_count("Already has a async task running"), 1);
    gate = 1;
    ASSERT_TRUE(rt_wait_until([]() { return ts.done.load() == 1; }, 30));
    EXPECT_EQ(ts.handler_thread.rfind("thread:thread-pool-", 0), 0u) << ts.handler_thread;
    EXPECT_EQ(ts.callback_loop, "x");
    EXPECT_EQ(ts.result, &task_result_object);
    EXPECT_EQ(ts.restart_from_callback, -1);
    // Once the callback has returned, the next task may start.
    ASSERT_TRUE(rt_wait_until([this]() { return rtu_module_is_asyntask_running(A) == 0; }, 30));
    int again = 1;
    ASSERT_TRUE(rt_run_on(rt_loop("x"), [&]() {
        again = rtu_module_run_asyntask(A, task_handler, nullptr, nullptr);
    }));
    EXPECT_EQ(again, 0);
    ASSERT_TRUE(rt_wait_until([this]() { return rtu_module_is_asyntask_running(A) == 0; }, 30));
}

TEST_F(Delivery, TaskRefusals)
{
    EXPECT_EQ(rtu_module_run_asyntask(nullptr, task_handler, nullptr, nullptr), -1);
    EXPECT_EQ(rt_log_count("Module must not be empty when create asynchronized task!"), 1);
    EXPECT_EQ(rtu_module_run_asyntask(A, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(rt_log_count("Asynchronized task function itself must be defined!"), 1);
    EXPECT_EQ(rtu_module_is_asyntask_running(A), 0);
}

// Handlers of one loop run in subscription order, whatever the order of
// the procs' creation.
TEST_F(Delivery, SubscriptionOrderWithinALoop)
{
    const int id = 0x02000F10;
    // Three subscriptions of loop y made in the order C, A, B.
    static std::vector<std::string> order;
    static std::mutex m;
    auto h = [](rtu_event *, void *arg) {
        std::lock_guard<std::mutex> g(m);
        order.push_back(static_cast<const char *>(arg));
    };
    rtu_module_register_event(C, id, h, const_cast<char *>("C"));
    rtu_module_register_event(C, id, h, const_cast<char *>("A"));
    rtu_module_register_event(C, id, h, const_cast<char *>("B"));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(event_add(id, nullptr), 0);
    ASSERT_TRUE(rt_flush_all());
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(order, (std::vector<std::string>{"C", "A", "B", "C", "A", "B", "C", "A", "B"}));
}

// A queued event reaches the subscriptions its loop has when it is consumed.
TEST_F(Delivery, SubscriptionMadeBeforeConsumptionReceivesQueuedEvent)
{
    const int id = 0x02000F11;
    static std::atomic<int> release{0}, late_calls{0}, early_calls{0};
    rtu_module_register_event(C, id, [](rtu_event *, void *) { early_calls++; }, C);
    // Hold loop y in a handler while the event waits in its queue.
    rtu_loop_queue_call(rt_loop("y"), [](rtu_loop *, void *, unsigned, double) {
        while (!release.load())
            usleep(1000);
    }, nullptr, 0, 0.0);
    EXPECT_EQ(event_add(id, nullptr), 0);
    rtu_module_register_event(C, id, [](rtu_event *, void *) { late_calls++; }, C);
    release = 1;
    ASSERT_TRUE(rt_flush_all());
    EXPECT_EQ(early_calls.load(), 1);
    EXPECT_EQ(late_calls.load(), 1);
}

// Run-time subscriptions while other threads post (a proc started at run
// time subscribes this way): nothing is lost or torn.
TEST_F(Delivery, SubscribingWhilePosting)
{
    const int id = 0x02000F12;
    static std::atomic<long> calls{0};
    rtu_module_register_event(C, id, [](rtu_event *, void *) { calls++; }, C);
    std::atomic<int> stop{0};
    std::thread poster([&]() {
        while (!stop.load())
            event_add(id, nullptr);
    });
    for (int i = 0; i < 200; i++)
        rtu_module_register_event(i % 2 ? A : C, id, [](rtu_event *, void *) { calls++; }, C);
    stop = 1;
    poster.join();
    ASSERT_TRUE(rt_flush_all());
    long before = calls.load();
    EXPECT_EQ(event_add(id, nullptr), 0);
    ASSERT_TRUE(rt_flush_all());
    EXPECT_EQ(calls.load() - before, 201);
}

}  // namespace

namespace {

// Records and payload copies of a stream between loops are released or
// reused, never piled up: after each burst the pool holds no more buffers
// than the record caches of the posting threads account for.
uint32_t pool_buffers_in_use()
{
    uint32_t n = 0;
    for (int i = 0; i <= 10; i++) {
        sysbuf_class_stats st;
        if (sysbuf_get_class_stats(i, &st) == 0)
            n += st.total_buffers - st.avail_buffers;
    }
    return n;
}

TEST_F(Delivery, StreamsDoNotPileUpBuffers)
{
    current_id = TEV_FLAT;
    auto burst = [&]() {
        ASSERT_TRUE(rt_run_on(rt_loop("y"), [&]() {
            for (int i = 0; i < 3000; i++) {
                rt_flat f;
                memset(&f, 0, sizeof(f));
                f.a = i;
                event_add(TEV_FLAT, &f);
            }
        }));
        ASSERT_TRUE(rt_flush_all());
        take_recs();
    };
    burst();
    uint32_t after_one = pool_buffers_in_use();
    for (int i = 0; i < 6; i++)
        burst();
    // A posting thread keeps at most 256 records, each with one payload.
    EXPECT_LE(pool_buffers_in_use(), after_one + 2 * 256);
}

}  // namespace
