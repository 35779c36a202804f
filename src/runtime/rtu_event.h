#pragma once
// Events: a 32-bit identifier and, for identifiers with EVENT_PAYLOAD_BIT, a
// payload record that begins with `struct event`. A post reaches every
// subscription of the identifier in every loop; each receiving loop gets a
// copy of its own made by the identifier's event_ops, so the poster may free
// its record as soon as the post returns, and a handler keeps nothing of the
// payload beyond the call.
//
// When handlers run:
// - event_add / rtu_post_event: the handlers of the calling thread's own loop
//   run at once when the loops run (SYS_STATE_RUN); every other loop, and
//   every loop before the loops run, gets a queued copy. A post from a
//   thread-pool worker is always queued.
// - proc_event_send(p, ...): the handlers of p's loop run at once when the
//   call is made on that loop's thread (during start-up: on the main thread);
//   every other loop gets a queued copy. p's own handlers never receive it
//   (it does receive its own event_add).
// - Handlers of one loop run in subscription order, queued events in order of
//   arrival; a queued event is delivered to the subscriptions its loop has
//   when the event is consumed.
// - In SYS_STATE_INIT event_add, event_register and proc_event_register are
//   only recorded, and replayed by do_pendings / event_add_redo.
#include <cstddef>

struct rtu_module;
struct rtu_loop;
struct proc;
struct rtu_event;
struct rtu_loop_evctx;

// Identifiers carrying a payload copied by registered operations.
#define EVENT_PAYLOAD_BIT 0x00010000

// The framework's own identifiers.
enum event_sys_ids {
    EVENT_SYS = 0x01000000,
    EVENT_SYS_DUP = 0x01010000,
    EVENT_SYS_MODULE_CALLBACK = 0x01010001,  // run a module's callback on its loop
    EVENT_SYS_ASYNC_CALLBACK = 0x01010002,   // completion of a thread-pool task
};

struct event_ops;

// The header of every payload record (and the whole of a bare record).
struct event {
    void *ev;               // not used
    int name;               // the identifier
    int count;              // not used
    void *lock;             // not used; cleared in every copy
    const event_ops *ops;   // the identifier's operations
};

// Payload operations of one identifier. create returns a copy of source
// (none for a null source) with name = id and ops = this table; destroy frees
// a copy (none: the record goes back to the pool as a whole). A table without
// create marks an identifier whose events are bare records. size is
// sizeof the payload record: a record of only the header (size ==
// sizeof(event)) posted with no record still reaches every loop as a bare
// record; any other record posted with none is refused.
struct event_ops {
    event *(*create)(int id, const event *source);
    void (*destroy)(event *e);
    size_t size;
};

// Copy operations at the framework level (only the two framework
// identifiers): duplicate, or else a copy of size bytes.
struct rtu_evops {
    void *(*duplicate)(void *data);
    void (*destroy)(void *data);
    size_t size;
};

// One event in flight towards one loop.
struct rtu_event {
    int id;
    void *data;                 // the copy this loop's handlers receive
    rtu_module *source;         // the proc_event_send poster, or none
    const rtu_evops *ops;       // framework copy operations, or none
    rtu_loop_evctx *watchers;   // the receiving loop's subscriptions
    void *cmp_ops;              // not used
    rtu_event *next;            // queue link
    int kind;                   // how data was made (private to the framework)
    void *home;                 // the framework's record cache it returns to
};

typedef void (*event_handler)(event *e, void *data);
typedef void (*proc_event_handler_func)(event *e, proc *p);
typedef void (*rtu_event_handler)(rtu_event *ev, void *arg);

// --- posting
// Posts id with the poster's record data (copied; null for identifiers
// without payload). 0, or minus the number of loops that could not take it
// (-1 also when the post is refused: a record with fields posted as null).
int event_add(int event, const void *data);
int event_add_later(int event, const void *data);
int proc_event_broadcast(int event, const void *data);
// Posts from proc p (see the rules above). 0, or minus the failures.
int proc_event_send(proc *p, int event, const void *data);
// The post of event_add without the start-up recording.
int rtu_post_event(int id, const void *data);

// --- payload copies
event *event_create(int id, const void *source);
void event_destroy(event *e);
const event_ops *event_get_ops(int id);
// Registers the payload operations of an identifier (before the loops
// exist); -1 for a null table or an identifier registered already.
int event_ops_register(int event, const event_ops *ops);

int rtu_register_evops(int id, const rtu_evops *evops);
const rtu_evops *rtu_get_evops(int id);
// Copies of the framework's two identifiers (an rtu_callback by its size).
extern const rtu_evops rtu_callback_evops;
// Registers rtu_callback_evops for EVENT_SYS_MODULE_CALLBACK and
// EVENT_SYS_ASYNC_CALLBACK; once only, later calls do nothing.
void rtu_register_sys_evops();

rtu_event *rtu_event_create(int id, const void *data, rtu_module *source);
rtu_event *rtu_event_duplicate(const rtu_event *ev);
void rtu_event_destroy(rtu_event *ev);

// --- subscribing (never removed)
// handler(payload, data) in loop "main", belonging to no module. 0.
int event_register(int name, event_handler handler, void *data);
// h(payload, p) in p's loop, belonging to p. 0.
int proc_event_register(proc *p, int event, proc_event_handler_func h);
// handler(rtu_event, arg) in the module's loop (loop "main" for none); never
// recorded. 0, or -1 when there is no such loop.
int rtu_module_register_event(rtu_module *module, int id, rtu_event_handler handler, void *arg);

// --- start-up replay
// Replays what SYS_STATE_INIT recorded: main-loop descriptors, main-loop
// subscriptions, proc descriptors, proc subscriptions, timer set-ups, timer
// starts. Records whose loop does not exist are dropped with a log line.
void do_pendings();
// Posts the events that event_add recorded in SYS_STATE_INIT.
void event_add_redo();
