#pragma once
// The platform link, proc type "proc-vyk-remote": one TCP connection to the
// telematics platform while power mode is on and the modem is online. It
// connects, registers when it holds no credential, optionally runs the
// four-phase key exchange, authenticates, then sends heartbeats, answers
// the platform's requests and carries the box's reports live or through the
// offline cache "vyk_remote".
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "base/lock.h"
#include "runtime/event_types.h"
#include "runtime/rtu.h"
#include "telematics/jt808_prot.h"
#include "telematics/vyk_pto.h"

struct octstr;
struct hashlist;
struct list;
struct data_store;
struct timer;
struct proc_vyk_remote;

enum state {
    STATE_CONNECT = 0,
    STATE_CONNECTED = 1,
    STATE_REGISTER = 2,
    STATE_AUTH = 3,
    STATE_ACTIVE_WORK = 4,
    STATE_SLEEP = 5,
    STATE_AUTH_ZR_AUTH1 = 6,
    STATE_AUTH_ZR_GET_KEY2 = 7,
    STATE_AUTH_ZR_AUTH_TSP3 = 8,
    STATE_AUTH_ZR_AUTH_SESSION4 = 9,
    STATE_MAX = 10,
};

// One row of the state table: run on entry, on expiry of the state timer,
// for every received message (the handler owns it); time-out in ms, 0 none.
struct proc_vyk_remote_sm_row {
    void (*prep)(proc_vyk_remote *fr);
    void (*timer)(proc_vyk_remote *fr);
    void (*sock_handler)(proc_vyk_remote *fr, jt808_msg *msg);
    int to;
};

extern const proc_vyk_remote_sm_row proc_vyk_remote_sm[STATE_MAX];

// The chunked reader of the diagnosis transfer (filled by its handlers).
struct _vyk_remote_cache {
    FILE *file;
    long size;
    long offset;
    int block;
    uint16_t id;
    int multi;
    int index;
    octstr *file_name;
    void *function;
};

// A script or a result file larger than this is refused: both are held
// whole in the pool.
#define VYK_DIAG_MAX (1024 * 1024)
// Pieces (of 992 bytes) of the largest result: its serial and result byte,
// then the file.
#define VYK_DIAG_UP_PIECES ((VYK_DIAG_MAX + 3 + 991) / 992)
// The pieces a split script may have, bounded by what they cost the pool:
// every piece held costs its record, its entry by number and a buffer of its
// bytes, so a script of tiny pieces holds far more than its bytes. A piece
// costs at most what a whole one does (a body of JT808_BODY_MAX bytes takes
// the buffer class of one of 992), so the pieces hold at most this many
// whole pieces' cost: the largest script (its first piece's leading byte is
// no script text) in the pieces the link cuts itself (VYK_REMOTE_PIECE),
// with an eighth more, so that pieces of 882 bytes or more carry any script
// within VYK_DIAG_MAX. A total above it is no script.
#define VYK_DIAG_PIECES_MAX ((VYK_DIAG_MAX + 1 + VYK_REMOTE_PIECE - 1) / VYK_REMOTE_PIECE * 9 / 8)

enum diag_state : uint8_t {
    DIAG_STATE_NULL = 0,
    DIAG_STATE_MULTI_DOWNLOADING = 1,
    DIAG_STATE_DOING = 2,
    DIAG_STATE_UPLOADING = 3,
};
enum diag_mode : bool { DIAG_MODE_SINGLE = false, DIAG_MODE_MULTI = true };

// The diagnosis script transfer: the pieces of a script from the platform,
// its file and the result file going back.
struct _vyk_remote_diagnose {
    uint8_t state;      // diag_state
    uint16_t serial;    // of the last 0x8FB5, heads the 0x0FB5
    bool mode;          // diag_mode of the last 0x8FB5
    uint32_t num;
    list *msgs;         // octstr pieces in number order, when complete
    hashlist *piece_hl; // piece number -> octstr, while a split script arrives
    uint16_t total;     // pieces of the split script arriving
    uint16_t base;      // its serial less the piece number: one per message
    long piece_bytes;   // held in piece_hl
    struct timer *piece_timer;  // ends a split script that stops arriving
    octstr *diag_path;
    octstr *diag_file;
    octstr *path_file_up;
    // The result's last whole send: the serials of its pieces from up_first,
    // and which of them the platform has acknowledged. The result is kept
    // until every one is.
    uint16_t up_first;
    uint16_t up_total;
    uint16_t up_acked;
    uint8_t up_acks[VYK_DIAG_UP_PIECES / 8 + 1];
    // A platform that never acknowledges must not hold the next script off
    // for good: whole sends made, and the deadline from the first one.
    uint8_t up_sends;
    struct timer *up_timer;
};
// A result is sent whole at most this many times (its first send and the
// sends after a reconnect or a wake), and kept at most
// "vyk.remote.diag_result_keep" seconds (1 to VYK_DIAG_UP_KEEP_S, which is
// also the default) from its first send; then it is given up, its file
// deleted, and the next script is taken.
#define VYK_DIAG_UP_SENDS 3
#define VYK_DIAG_UP_KEEP_S 180
#define VYK_DIAG_DEFAULT_PATH "/extdata/kxb/diagnose/"

struct proc_vyk_remote : proc {
    octstr *host;
    int32_t port;
    uint32_t power;         // power_range last acted upon
    int powermode;
    int dev_get;            // 1 while DEV_RADIO is held
    int time_sync;          // the clock is known to be set
    int time_diff;
    int resend_cnt;         // retries in this visit of the state
    std::atomic<int> reconnect_cnt;  // failed connects since last active (pool thread too)
    int max_cnt;            // retry limit override, 0: 4
    int resend_time;
    int link_outtime;       // ms
    int dosleep;
    int sock;
    int online;
    octstr *data;           // receive buffer
    data_store *ds;
    octstr *cache_path;
    int cache_filesize;
    octstr *size_unit;
    int cache_filenum;
    timer *tm;              // the state timer
    timer *sleep_timer;
    timer *link_timer;
    timer *caches_timer;    // the drain timer
    enum state st;
    const proc_vyk_remote_sm_row *sm;
    _vyk_remote_cache cache;
    jt808_msg msg;          // every frame is built from it; seq is the serial counter
    hashlist *msg_hl;       // serial -> kept copy (vyk_kept_copy)
    hashlist *multip_hl;
    long multip_bytes;      // pool bytes of the records, the one being sent too
    list *splits;           // split messages to send, vyk_split_tx, the one being sent first
    struct timer *split_timer;       // the next piece, 100 ms after the last
    struct vyk_split_tx *split_sending;  // whose piece is in _proc_remote_send now
    hashlist *req_func_hl;  // message id -> vyk_pto_req_func
    hashlist *resp_func_hl; // 0x8001 or (answered id << 16) | 0x8001 -> vyk_remote_resp_func
    list *caches;
    hashlist *hcaches;
    _vyk_remote_diagnose diag;
    uint16_t torque_feedback_serial;
    FILE *datastore_time_diff_file;
    uint16_t session_id;
    struct lock *lock;      // around every jt808_msg_pack of msg
    // What the socket has not taken yet, whole frames in order (the head
    // partly written, perhaps), within VYK_REMOTE_OUT_BYTES of the pool: the
    // socket never blocks the loop. A copy of sock is watched for
    // writability while frames wait.
    struct vyk_out_frame *out_head, *out_tail;
    long out_bytes;         // pool bytes of the frames waiting
    long out_head_at;       // steady ms since the head frame began to wait
    hashlist *out_keys;     // key -> waiting frame, of the pieces sent keyed
    int tx_fd;
    int tx_watched;
    struct timer *out_timer;    // the head frame's send budget
    // The kept copies still to send again (their serials), fed to the queue
    // as it empties.
    uint16_t *again;
    int again_n;
    int again_i;

    // The link's own bookkeeping beyond the record above.
    int cur_to;             // the state's time-out for this visit, ms
    int base_to;            // the configured time-out of this visit, ms
    unsigned connect_gen;   // moves at each connect start and at sleep
    int drain_pending;      // a drain start waits for the clock
    unsigned drain_start_count;
    unsigned cache_count;   // cached messages (the count file)
    jt808_header auth_sent; // the header of the last 0x0102, which its answer names
    int record_queries;     // driving-record queries whose answer has not come yet
    long record_query_at;   // steady seconds of the last one taken
};

// What _proc_remote_send keeps of the frame just packed from fr->msg: no
// copy, a copy also when the send fails, a copy only when the frame went out
// (the drain's records stay in the store otherwise).
enum { VYK_KEEP_NONE = 0, VYK_KEEP = 1, VYK_KEEP_SENT = 2 };

// A frame the socket has not wholly taken: its bytes from off on wait.
struct vyk_out_frame {
    vyk_out_frame *next;
    octstr *frame;
    long off;
    uint32_t key;   // 0, or what vyk_remote_send_keyed was given
    long cost;      // pool bytes
};
// What the output queue may hold of the pool. Past it the link ends as a
// failed send does; the kept copies sent again at a clock setting go into it
// only while it holds less than VYK_REMOTE_OUT_LOW.
#define VYK_REMOTE_OUT_BYTES (512 * 1024)
#define VYK_REMOTE_OUT_LOW (64 * 1024)
// A frame at the head of the queue that the socket has not wholly taken
// within this time ends the link: the three attempts a second apart of a
// send, without waiting on the loop.
#define VYK_REMOTE_SEND_BUDGET_MS 2000

// A kept copy of a sent frame: its header and plain body, so that it can be
// rebuilt under the current session key.
struct vyk_kept_copy {
    jt808_header header;
    octstr *body;   // plain, or null
};

typedef int (*vyk_remote_resp_func)(proc_vyk_remote *fr, jt808_msg *msg);

struct remote_req_func_ctx {
    uint16_t idx;
    vyk_pto_req_func func;
};
struct remote_resp_func_ctx {
    uint32_t idx;
    vyk_remote_resp_func func;
};
// The request table (ids whose handler is not built yet hold null and are
// answered with result 2) and the response table.
extern const remote_req_func_ctx remote_req_func_ctxs[12];
extern const remote_resp_func_ctx remote_resp_func_ctxs[3];

// A split message sent: the frames of its sub-packets, kept for the
// platform's re-send requests until its timer ends it.
struct _vyk_remote_multipacket {
    hashlist *packet_hl;  // sub-packet number (from 1) -> octstr frame
    struct timer *timer;
    hashlist *multip_hl;  // the link's table
    int seq;              // serial of the first sub-packet
    proc_vyk_remote *link;
    long bytes;           // pool bytes it holds (itself, its entries, frames)
    int extends;          // re-send requests that renewed its life
};

#define VYK_REMOTE_PIECE 992
#define VYK_REMOTE_MULTI_TIMEOUT_MS 15000
// What the split messages may hold at once, the one being sent included,
// well under the pool's budget: a platform asking for pieces again cannot
// grow it. The bytes are what the records cost the pool (a frame of 1034
// bytes holds a 2048-byte buffer): the frames of the largest result file fit
// whole. At the bound the oldest record is given up; a message that alone
// passes it is sent without a record.
#define VYK_REMOTE_MULTI_MAX 64
#define VYK_REMOTE_MULTI_BYTES (5 * 512 * 1024)
// The most the platform can make the link hold of the pool at once, every
// store it fills at its bound together: the split records, a script's pieces,
// the kept copies, the result file being sent and the output queue.
#define VYK_REMOTE_PLATFORM_POOL (6 * 1024 * 1024)
// A re-send request renews a record's 15 s this many times, no more.
#define VYK_REMOTE_MULTI_EXTENDS 3

// Told once a message of vyk_remote_split_send has ended: rc 0 when every
// piece went out, -1 when the link went first; first is its first serial.
typedef void (*vyk_split_done)(proc_vyk_remote *fr, uint16_t first, int rc);

// A split message being sent. Its pieces go one at a time from the link's
// split timer, 100 ms apart, so that the link serves heartbeats and requests
// between them; the messages go one after the other. The serials of its
// pieces are taken at once, consecutive: other frames sent meanwhile take
// the ones after them.
struct vyk_split_tx {
    octstr *msg;          // the payload, owned
    uint16_t id;
    uint16_t first;       // serial of piece 1
    long total;
    long next;            // the next piece to send, from 1
    _vyk_remote_multipacket *mp;  // its record for re-sends, or null
    int keep_unsent;      // ended by a lost link: its unsent pieces kept as copies too
    int cut;              // the link went while its piece was being sent
    vyk_split_done done;
};

// Sends msg (owned) with id as one frame at once, or as sub-packets of 992
// bytes (see vyk_split_tx), always with kept copies; -1 when it has ended
// already without every piece out, else 0.
int _proc_remote_split_pack(proc_vyk_remote *fr, octstr *msg, uint16_t id);
// The same; a message ended by a lost link keeps copies of the pieces it did
// not send only with keep_unsent (the diagnosis result is sent again whole
// instead), and done (or null) is told how it ended, also for one frame.
int vyk_remote_split_send(proc_vyk_remote *fr, octstr *msg, uint16_t id, int keep_unsent,
                          vyk_split_done done);
// The split timer: the next piece.
void vyk_remote_split_timer(void *data);
// Split messages not yet wholly sent (of id; 0: any).
int vyk_remote_split_pending(proc_vyk_remote *fr, uint16_t id);
// The link is gone: every split message ends, the one whose piece is being
// sent at the end of its send.
void vyk_remote_split_cut(proc_vyk_remote *fr);
// Ends the split message whose first serial is first, unsent pieces dropped
// and done not told.
void vyk_remote_split_cancel(proc_vyk_remote *fr, uint16_t first);
// 0x8003: re-sends the listed sub-packets of a split message.
int vyk_remote_multi_req_pro(jt808_msg *req, jt808_msg *out);
// EVENT_PROC_UPDATE_RESULT, its report 0x0108 and the acknowledgement.
void vyk_remote_update_result(proc_vyk_remote *fr, int up_err);
void vyk_remote_update_result_report(proc_vyk_remote *fr);
int vyk_remote_update_result_resp(proc_vyk_remote *fr, jt808_msg *msg);
// 0x8FB5: a diagnosis script or a piece of one; answers itself (-1).
int vyk_remote_diagnose(jt808_msg *req, jt808_msg *out);
// EVENT_PROC_DIAG_REMOTE: the result file path (empty: none) sent as 0x0FB5.
// The result is kept (file and state) until the platform has acknowledged
// every piece: what is only in the socket is lost with a sleep or a link
// loss. vyk_remote_diag_upload sends a kept one again, whole (at each entry
// into STATE_ACTIVE_WORK).
void vyk_remote_diag_result(proc_vyk_remote *fr, const octstr *path);
void vyk_remote_diag_upload(proc_vyk_remote *fr);
// A general response to a piece of the result (reply serial, id, result):
// the result ends once every piece is acknowledged, or one is refused.
void vyk_remote_diag_acked(proc_vyk_remote *fr, uint16_t seq, uint16_t id, uint8_t result);
// The split script's 15 s since its last new piece ran out (its timer): the
// failure answer.
void vyk_remote_diag_piece_timeout(void *data);
// The result's time is up (its timer): given up.
void vyk_remote_diag_up_expire(void *data);
// The connection ended: the pieces of a split script it brought are
// dropped, the platform numbers anew on the next one.
void vyk_remote_diag_link_lost(proc_vyk_remote *fr);
void vyk_remote_diag_reset(proc_vyk_remote *fr);
// The directory used when "remote.diagpath" is absent (fuzz targets point it
// into a directory of their own).
void vyk_remote_set_diag_default(const char *dir);
// EVENT_PROC_ACCIDENT_DOUBT_RECORD_DATA: the 0x0700 upload.
void vyk_remote_accident_record_upload(proc_vyk_remote *fr, const octstr *data);
// 0x8700: the driving-record query handed to the record store. Its answer
// (up to 100 records) waits in the link's queue and then among the split
// messages until it is out, so a few are taken at a time and the others
// refused (result 1); a place whose answer never came is freed after
// VYK_REMOTE_QUERY_LOST_S.
int vyk_remote_record_query(jt808_msg *req, jt808_msg *out);
#define VYK_REMOTE_QUERIES_MAX 4
#define VYK_REMOTE_QUERY_LOST_S 60
// A split message record's 15 s ran out (its timer).
void vyk_remote_multip_expire(void *data);
// The split messages being sent and their records, at destruction of the
// link (tests).
void vyk_remote_multip_clear(proc_vyk_remote *fr);
// After each piece sent: arms the split timer for the next one 100 ms later
// (a test or fuzz target that turns the timer itself replaces it).
extern void (*vyk_remote_piece_pause)(proc_vyk_remote *fr);

// The one link of the process, or null before creation.
extern proc_vyk_remote *g_vyk_remote;

void proc_module_vyk_remote_register();
proc *proc_vyk_remote_create();
int proc_vyk_remote_prepare(proc *p);
const xml_proc *proc_remote_get_xml_procs(proc *p);

void proc_vyk_remote_set_state(proc_vyk_remote *fr, state st);
void _vyk_link_err(proc_vyk_remote *fr);
int _vyk_link_has_copies(proc_vyk_remote *fr);
// Sends `frame` whole; the copy (header and plain body of fr->msg as just
// packed) that `keep` asks for waits for its acknowledgement. What the socket
// does not take at once waits in the output queue after the frames before
// it, and counts as sent: the link ends, and the frame with it, when the
// queue is past its bound or its head stays unsent past the budget.
int _proc_remote_send(proc_vyk_remote *fr, octstr *frame, int keep);
// The same for a frame packed from packed rather than fr->msg.
int _proc_remote_send_of(proc_vyk_remote *fr, octstr *frame, int keep, const jt808_msg *packed);
// The same; a frame of a non-zero key (a sub-packet: its first serial << 16
// | its number) still waiting in the output queue is not queued again.
int vyk_remote_send_keyed(proc_vyk_remote *fr, octstr *frame, int keep, const jt808_msg *packed,
                          uint32_t key);
// Writes what waits in the output queue as far as the socket takes it (the
// write watch calls it); -1 when the link ended.
int vyk_remote_out_flush(proc_vyk_remote *fr);
// The output queue's budget (its timer): the link ends when the head frame
// has waited VYK_REMOTE_SEND_BUDGET_MS without being wholly taken.
void vyk_remote_out_timer(void *data);
// The connection ends: what waits is dropped, the watch and the copy of the
// socket go.
void vyk_remote_out_clear(proc_vyk_remote *fr);
// A copy of packed (header and plain body) kept as if it had been sent.
void vyk_remote_keep_copy(proc_vyk_remote *fr, const jt808_msg *packed);
// Packs fr->msg under the lock; null on failure.
octstr *_vyk_remote_pack(proc_vyk_remote *fr);
int _auth_set_binary_config(const char *name, const uint8_t *bytes, int len);
void proc_vyk_remote_notify(proc_vyk_remote *fr, remote_status st);

// State timer, connect and the rows of the state table.
void proc_vyk_remote_timer_handler(void *arg);
void proc_vyk_remote_timer_sm_connect(proc_vyk_remote *fr);
// The connect's completion on the link's loop: fd (or a negative value) of
// the connect started as generation gen. A completion that finds the link
// asleep, moved on or a newer connect started only closes its socket.
void proc_vyk_remote_connected(proc_vyk_remote *fr, unsigned gen, int fd);
void proc_vyk_remote_sock_handler_data(proc_vyk_remote *fr, const void *data, int len);
// The retry rule: the time-out of this expiry, or -1 when the retries are
// used up (the link error follows).
int proc_vyk_remote_retry_to(int base, int resend_cnt, int max_cnt);

// Key exchange rows (states 6 to 9).
void proc_vyk_remote_sm_Auth_Ask_uplink_prep(proc_vyk_remote *fr);
void proc_vyk_remote_sm_Auth_Ask_downlink_resp(proc_vyk_remote *fr, jt808_msg *msg);
void proc_vyk_remote_sm_ZrGetKey_uplink_prep(proc_vyk_remote *fr);
void proc_vyk_remote_sm_ZrGetKey_downlink_resp(proc_vyk_remote *fr, jt808_msg *msg);
void proc_vyk_remote_sm_ZrAuthTSP_uplink_prep(proc_vyk_remote *fr);
void proc_vyk_remote_sm_ZrAuthTSP_downlink_resp(proc_vyk_remote *fr, jt808_msg *msg);
void proc_vyk_remote_sm_TerminalAuth_uplink_prep(proc_vyk_remote *fr);
void proc_vyk_remote_sm_TerminalAuth_downlink_resp(proc_vyk_remote *fr, jt808_msg *msg);
void proc_vyk_remote_sm_auth_restart(proc_vyk_remote *fr);
// The restart's pause of one second, three times (sleep; a fuzz target that
// cannot wait replaces it).
extern unsigned (*vyk_remote_auth_pause)(unsigned seconds);

// Delivery and the offline cache.
int vyk_remote_common_resp(proc_vyk_remote *fr, jt808_msg *msg);
void vyk_remote_inspector_upload(proc_vyk_remote *fr, uint16_t msg_id, const octstr *data);
// The clock stepped from raw_time by diff seconds.
void vyk_remote_time_sync(proc_vyk_remote *fr, long raw_time, long diff);
// Power mode on or off, and the modem's data connection (the handlers of
// EVENT_APP_POWERMODE and EVENT_PROC_MODEM_ST).
void vyk_remote_powermode(proc_vyk_remote *fr, int on);
void vyk_remote_modem_st(proc_vyk_remote *fr, int online);
void vyk_remote_drain_start(proc_vyk_remote *fr);
void vyk_remote_drain_timer(void *data);
int vyk_remote_store_open(proc_vyk_remote *fr);
void vyk_remote_store_close(proc_vyk_remote *fr);
// Appends one cache record and saves; 0 or -1.
int vyk_remote_cache_append(proc_vyk_remote *fr, uint16_t msg_id, const octstr *body);
// Kept reports go into the cache (at sleep); the other copies (driving-record
// answers, diagnosis answers) stay kept for the next link, as a diagnosis
// result does.
void vyk_remote_copies_to_cache(proc_vyk_remote *fr);
void vyk_kept_copy_destroy(vyk_kept_copy *c);
// Every kept copy again with bit 14 set (at a clock setting while active).
void vyk_remote_resend_copies(proc_vyk_remote *fr);

// The cache record {msg_id, len, body}: the body of a record that holds
// exactly its header and len bytes; -1 otherwise.
int vyk_cache_record_parse(const void *rec, int len, uint16_t *msg_id, const uint8_t **body,
                           int *body_len);
// The body's BCD time stamp of a cached report moved by diff when it was
// stamped before the clock was set. 1 changed, 0 unchanged, -1 no stamp.
int vyk_cache_time_fix(uint16_t msg_id, uint8_t *body, int len, long diff, int have_diff);
// "filesize": number and unit; 0, or -1 leaving the outputs unchanged.
int vyk_remote_parse_filesize(const char *text, int *size, const char **unit);

int datastore_timediff_file_open_at(proc_vyk_remote *fr);
FILE *datastore_timediff_file_open();
int datastore_timediff_file_read(FILE *file, uint16_t session_id, int *out);
unsigned vyk_statistic_read();
void vyk_statistic_save(unsigned count);
// Where the time-difference and count files lie (tests and benchmarks point
// them into a directory of their own).
void vyk_remote_set_file_paths(const char *time_diff, const char *count);
