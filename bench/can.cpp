// The CAN socket layer's cost per frame against plain sockets doing the same
// kernel work in the same run. In the test box (vcan):
//   bm_raw_send_ratio   frames written with can_send vs write()
//   bm_raw_recv_ratio   frames read with can_recv_with_time vs recvmsg()
//                       (both with receive time stamps and one filter)
//   bm_isotp_send_ratio 4095-byte messages with can_tp_send vs send()
//   bm_isotp_recv_ratio 4095-byte messages with can_tp_recv_with_time vs recv()
// Everywhere (local datagram sockets, which carry time stamps too):
//   bm_local_frame_ratio  can_send + can_recv_with_time vs write + recvmsg
// "ratio" is layer time over plain time (goal: below 1.10). "bench_can
// --instructions" instead runs each local path 100000 times, for callgrind:
//   valgrind --tool=callgrind --toggle-collect='*layer_frames*' bench_can --instructions
//   valgrind --tool=callgrind --toggle-collect='*plain_frames*' bench_can --instructions
// The difference of the two totals over 100000 is the layer's own
// instructions per frame (the kernel's are not counted by callgrind).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <linux/can/raw.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "base/octstr.h"
#include "vehicle/can/can.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Used as the interface index itself: plain_raw and plain_isotp store it in can_ifindex, and the
// layer's open calls get the same number. It is not looked up by name, so the CAN interface must
// have index 2 where this runs.
constexpr int CAN0 = 2;
// Frames per timed stretch, so that two clock readings are spread over 64 frames. The raw cases
// queue a whole batch before reading it, so a batch has to fit in the receiving socket's buffer:
// the reads block, and a dropped frame would leave the last one waiting.
constexpr int BATCH = 64;

// Needs both a kernel that can create raw CAN sockets and the test box's marker path, so a machine
// with CAN support outside the box skips these cases too.
bool have_can()
{
    int s = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (s < 0)
        return false;
    close(s);
    return access("/run/testbox", F_OK) == 0;
}

int plain_raw(int ifindex, uint32_t id)
{
    int s = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    // The mask compares only the low 11 bits and leaves out the extended-frame flag: with id
    // 0x100, an extended frame 0x18FF0100 would match as well. The filter is set before bind, so
    // no other frames get queued first.
    struct can_filter f = {id, CAN_SFF_MASK};
    setsockopt(s, SOL_CAN_RAW, CAN_RAW_FILTER, &f, sizeof(f));
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof(on));
    struct sockaddr_can a;
    memset(&a, 0, sizeof(a));
    a.can_family = AF_CAN;
    a.can_ifindex = ifindex;
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    return s;
}

// The baseline's receive: returns recvmsg's result and fills tv from the first control message.
// Without a time stamp there, tv keeps its old value.
int plain_recvmsg(int s, void *buf, size_t len, struct timeval *tv)
{
    // Room for one control message holding a timeval, header and padding included; the alignment
    // lets it be read through a cmsghdr pointer.
    alignas(cmsghdr) unsigned char ctrl[CMSG_SPACE(sizeof(struct timeval))];
    struct iovec iov = {buf, len};
    struct msghdr m;
    memset(&m, 0, sizeof(m));
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctrl;
    m.msg_controllen = sizeof(ctrl);
    int rc = static_cast<int>(recvmsg(s, &m, 0));
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    if (c && c->cmsg_type == SO_TIMESTAMP)
        memcpy(tv, CMSG_DATA(c), sizeof(*tv));
    return rc;
}

// A full 8-byte payload of zeros. Clearing the whole struct also clears its padding, as the
// callers write all sizeof(can_frame) bytes.
struct can_frame frame_of(uint32_t id)
{
    struct can_frame f;
    memset(&f, 0, sizeof(f));
    f.can_id = id;
    f.can_dlc = 8;
    return f;
}

// Turns two summed durations into nanoseconds per item. With 1000 iterations of 64 frames, 70.4 ms
// against 64 ms gives 1100 ns and 1000 ns, a ratio of 1.10. A zero baseline reports ratio 0
// instead of dividing by it. The library's own time column also covers the untimed steps, so only
// these counters compare the two sides.
void report(benchmark::State &state, clock_type::duration ours, clock_type::duration base,
            double per_iteration)
{
    double n = static_cast<double>(state.iterations()) * per_iteration;
    double ours_ns = std::chrono::duration<double, std::nano>(ours).count() / n;
    double base_ns = std::chrono::duration<double, std::nano>(base).count() / n;
    state.counters["layer_ns"] = ours_ns;
    state.counters["plain_ns"] = base_ns;
    state.counters["ratio"] = base_ns > 0 ? ours_ns / base_ns : 0;
}

// Each iteration times a batch through the layer, drains it, times the same batch through write,
// and drains again. Alternating in one loop lets changes in machine load fall on both sides.
void bm_raw_send_ratio(benchmark::State &state)
{
    if (!have_can()) {
        state.SkipWithError("no CAN here: run it in the test box");
        return;
    }
    int layer = can_raw_open(CAN0);
    int plain = plain_raw(CAN0, 0x7FF);  // sends only
    // Receives the frames of both senders, since both send id 0x100.
    int rx = plain_raw(CAN0, 0x100);
    struct can_frame f = frame_of(0x100), in;
    struct timeval tv;
    clock_type::duration ours{}, base{};
    for (auto _ : state) {
        auto t0 = clock_type::now();
        for (int i = 0; i < BATCH; i++)
            can_send(layer, &f);
        auto t1 = clock_type::now();
        // Untimed: empties rx so that the next batch starts with an empty queue.
        for (int i = 0; i < BATCH; i++)
            plain_recvmsg(rx, &in, sizeof(in), &tv);
        auto t2 = clock_type::now();
        for (int i = 0; i < BATCH; i++)
            benchmark::DoNotOptimize(write(plain, &f, sizeof(f)));
        auto t3 = clock_type::now();
        for (int i = 0; i < BATCH; i++)
            plain_recvmsg(rx, &in, sizeof(in), &tv);
        ours += t1 - t0;
        base += t3 - t2;
    }
    report(state, ours, base, BATCH);
    close(layer);
    close(plain);
    close(rx);
}

// The reverse of the send case: the writes are untimed and only the reads count. One sender serves
// both receivers, and the two ids keep their queues apart: 0x100 passes only the layer's filter,
// 0x200 only the plain one's.
void bm_raw_recv_ratio(benchmark::State &state)
{
    if (!have_can()) {
        state.SkipWithError("no CAN here: run it in the test box");
        return;
    }
    int tx = plain_raw(CAN0, 0x7FF);
    int layer = can_raw_open(CAN0);
    struct can_filter lf = {0x100, CAN_SFF_MASK};
    can_set_filter(layer, 1, &lf);
    // plain_raw turns time stamps on as well, so both sides carry that cost.
    can_set_time_stamp(layer, 1);
    int plain = plain_raw(CAN0, 0x200);
    struct can_frame a = frame_of(0x100), b = frame_of(0x200), in;
    struct timeval tv;
    clock_type::duration ours{}, base{};
    for (auto _ : state) {
        for (int i = 0; i < BATCH; i++)
            benchmark::DoNotOptimize(write(tx, &a, sizeof(a)));
        auto t0 = clock_type::now();
        for (int i = 0; i < BATCH; i++)
            can_recv_with_time(layer, &in, sizeof(in), nullptr, nullptr, &tv);
        auto t1 = clock_type::now();
        for (int i = 0; i < BATCH; i++)
            benchmark::DoNotOptimize(write(tx, &b, sizeof(b)));
        auto t2 = clock_type::now();
        for (int i = 0; i < BATCH; i++)
            plain_recvmsg(plain, &in, sizeof(in), &tv);
        auto t3 = clock_type::now();
        ours += t1 - t0;
        base += t3 - t2;
    }
    report(state, ours, base, BATCH);
    close(tx);
    close(layer);
    close(plain);
}

// A plain ISO-TP socket with the options the layer sets (padding; flow
// control block size 0 with the given STmin).
int plain_isotp(uint32_t rx, uint32_t tx, uint8_t stmin)
{
    int s = socket(PF_CAN, SOCK_DGRAM, CAN_ISOTP);
    // These options have to be set before bind; the kernel refuses them on a bound ISO-TP socket.
    struct can_isotp_fc_options fc = {0, stmin, 0};
    setsockopt(s, SOL_CAN_ISOTP, CAN_ISOTP_RECV_FC, &fc, sizeof(fc));
    struct can_isotp_options o;
    memset(&o, 0, sizeof(o));
    o.flags = CAN_ISOTP_TX_PADDING;
    o.rxpad_content = 0xCC;
    setsockopt(s, SOL_CAN_ISOTP, CAN_ISOTP_OPTS, &o, sizeof(o));
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof(on));
    struct sockaddr_can a;
    memset(&a, 0, sizeof(a));
    a.can_family = AF_CAN;
    a.can_ifindex = CAN0;
    a.can_addr.tp.rx_id = rx;
    a.can_addr.tp.tx_id = tx;
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    return s;
}

void bm_isotp_send_ratio(benchmark::State &state)
{
    if (!have_can()) {
        state.SkipWithError("no CAN here: run it in the test box");
        return;
    }
    struct tp pair = {0x7E8, 0x7E0};
    int layer = can_isotp_open(CAN0, &pair, nullptr, 1);
    // The peer's ids are the layer's swapped, so each end receives what the other sends. The
    // receiver's STmin sets the sender's pace, so 0 here lets the message go out without enforced
    // gaps.
    int layer_peer = plain_isotp(0x7E0, 0x7E8, 0);
    int plain = plain_isotp(0x6E8, 0x6E0, 2);
    int plain_peer = plain_isotp(0x6E0, 0x6E8, 0);
    // 4095 bytes is the most that the 12-bit length of a classic first frame can express.
    std::string msg(4095, '\x5A');
    static char buf[4096];
    clock_type::duration ours{}, base{};
    for (auto _ : state) {
        // A send returns once the message is on its way; the receive ends it.
        auto t0 = clock_type::now();
        can_tp_send(layer, msg.data(), static_cast<int>(msg.size()));
        benchmark::DoNotOptimize(recv(layer_peer, buf, sizeof(buf), 0));
        auto t1 = clock_type::now();
        benchmark::DoNotOptimize(send(plain, msg.data(), msg.size(), 0));
        benchmark::DoNotOptimize(recv(plain_peer, buf, sizeof(buf), 0));
        auto t2 = clock_type::now();
        ours += t1 - t0;
        base += t2 - t1;
    }
    // One message per iteration, so the counters are nanoseconds per message here, not per frame.
    report(state, ours, base, 1);
    close(layer);
    close(layer_peer);
    close(plain);
    close(plain_peer);
}

void bm_isotp_recv_ratio(benchmark::State &state)
{
    if (!have_can()) {
        state.SkipWithError("no CAN here: run it in the test box");
        return;
    }
    // The layer's receive flow control asks for STmin 2 ms; the plain
    // receiver asks for the same.
    struct tp pair = {0x5E8, 0x5E0};
    int layer = can_isotp_open(CAN0, &pair, nullptr, 1);
    // Here the peer sends and the layer receives, so the layer's flow control sets the pace.
    int layer_peer = plain_isotp(0x5E0, 0x5E8, 0);
    int plain = plain_isotp(0x4E8, 0x4E0, 2);
    int plain_peer = plain_isotp(0x4E0, 0x4E8, 0);
    std::string msg(4095, '\xA5');
    static char buf[4096];
    struct timeval tv;
    clock_type::duration ours{}, base{};
    for (auto _ : state) {
        auto t0 = clock_type::now();
        benchmark::DoNotOptimize(send(layer_peer, msg.data(), msg.size(), 0));
        octstr *got = can_tp_recv_with_time(layer, &tv);
        auto t1 = clock_type::now();
        // The received string belongs to this loop and is freed between the two timed stretches,
        // so the layer's figure leaves out the freeing.
        octstr_destroy(got);
        auto t2 = clock_type::now();
        benchmark::DoNotOptimize(send(plain_peer, msg.data(), msg.size(), 0));
        plain_recvmsg(plain, buf, sizeof(buf), &tv);
        auto t3 = clock_type::now();
        ours += t1 - t0;
        base += t3 - t2;
    }
    report(state, ours, base, 1);
    close(layer);
    close(layer_peer);
    close(plain);
    close(plain_peer);
}

// ---------------------------------------------------- local, on any machine

struct local_pair {
    // fds[0] sends and fds[1] receives, so only fds[1] asks for time stamps. Datagram sockets keep
    // message boundaries: one write is read back as one frame.
    int fds[2];
    local_pair()
    {
        socketpair(AF_UNIX, SOCK_DGRAM, 0, fds);
        int on = 1;
        setsockopt(fds[1], SOL_SOCKET, SO_TIMESTAMP, &on, sizeof(on));
    }
    ~local_pair()
    {
        close(fds[0]);
        close(fds[1]);
    }
};

// Kept out of line so that the function exists under its own name, which callgrind's
// --toggle-collect pattern matches. Each frame is read back before the next is sent, so n may be
// large without filling the socket's queue.
__attribute__((noinline)) void layer_frames(local_pair &p, int n)
{
    struct can_frame f = frame_of(0x123), in;
    struct timeval tv;
    for (int i = 0; i < n; i++) {
        can_send(p.fds[0], &f);
        can_recv_with_time(p.fds[1], &in, sizeof(in), nullptr, nullptr, &tv);
    }
}

__attribute__((noinline)) void plain_frames(local_pair &p, int n)
{
    struct can_frame f = frame_of(0x123), in;
    struct timeval tv;
    for (int i = 0; i < n; i++) {
        benchmark::DoNotOptimize(write(p.fds[0], &f, sizeof(f)));
        plain_recvmsg(p.fds[1], &in, sizeof(in), &tv);
    }
}

// Both sides can share one socket pair because each call leaves it empty.
void bm_local_frame_ratio(benchmark::State &state)
{
    local_pair p;
    clock_type::duration ours{}, base{};
    for (auto _ : state) {
        auto t0 = clock_type::now();
        layer_frames(p, BATCH);
        auto t1 = clock_type::now();
        plain_frames(p, BATCH);
        auto t2 = clock_type::now();
        ours += t1 - t0;
        base += t2 - t1;
    }
    report(state, ours, base, BATCH);
}

BENCHMARK(bm_raw_send_ratio);
BENCHMARK(bm_raw_recv_ratio);
BENCHMARK(bm_isotp_send_ratio)->Iterations(50);
// A message is a first frame with 6 bytes and 585 consecutive frames of up to 7 (4089 / 7, rounded
// up). At 2 ms apart that is about 1.17 s, so an iteration with two messages takes over 2 s; hence
// the small fixed count.
BENCHMARK(bm_isotp_recv_ratio)->Iterations(3);
BENCHMARK(bm_local_frame_ratio);

} // namespace

int main(int argc, char **argv)
{
    // Taken only as the sole argument, and handled before the benchmark library starts, so the
    // library's work stays out of the run. The 100000 is the divisor that the
    // instructions-per-frame figure relies on.
    if (argc == 2 && strcmp(argv[1], "--instructions") == 0) {
        local_pair p;
        layer_frames(p, 100000);
        plain_frames(p, 100000);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
