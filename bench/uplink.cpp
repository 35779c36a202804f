// The platform link's uplink, in-process: a 100-byte report sent live (session
// cipher, kept copy, loopback TCP, its 0x8001 matched) against
// jt808_msg_pack plus write(2) of the same frames; a cached report with its
// save against write(2) plus fsync(2) of the same bytes; and the pool bytes
// of one kept copy against the frame's length. Goals: live within 1.5 times
// its floor, cached within 3 times.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/config_manager.h"
#include "base/hashlist.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "bench_util.h"
#include "runtime/rtu.h"
#include "telematics/jt808_prot.h"
#include "telematics/proc_vyk_remote.h"
#include "telematics/vyk_pto.h"

namespace {

// Times the live and the cached send path of one link object against bare floors, with both ends
// of a loopback TCP pair held in this process. setup() builds everything once and the benchmarks
// share it, so whichever runs first triggers it. The live loops read the far end empty after each
// frame. The reporter then divides the times, measures memory on the same link and deletes the
// temporary directory, so it has to come last.
std::string dir;
proc_vyk_remote *fr;
int peer_fd = -1;
std::vector<octstr *> acks;  // the platform's 0x8001 for every serial
octstr *body100;

// Gives the same answer on each call: state is 0 before the first try, 1 when ready, -1 after a
// failure. It is set to -1 before the work starts, so an early return counts as failed and no
// later benchmark repeats a half-done setup.
bool setup()
{
    static int state = 0;
    if (state)
        return state > 0;
    state = -1;
    char t[] = "/tmp/kxb_bench_uplink.XXXXXX";
    if (!mkdtemp(t))
        return false;
    dir = std::string(t) + "/";
    // The unnamed stream is destroyed at the end of this statement, which flushes the file before
    // config_manager_init reads it.
    std::ofstream(dir + "config.xml")
        << "<config><array name=\"remote\">"
           "<key name=\"skey\">2b7e151628aed2a6abf7158809cf4f3c</key>"
           "<key name=\"s_iv\">000102030405060708090a0b0c0d0e0f</key>"
           "</array></config>";
    confpath_set(dir.c_str());
    if (config_manager_init((dir + "config.xml").c_str()) != 0 || vyk_pto_init() != 0)
        return false;
    static std::string time_diff = dir + "time_diff", count = dir + "count";
    vyk_remote_set_file_paths(time_diff.c_str(), count.c_str());
    proc_module_vyk_remote_register();
    fr = static_cast<proc_vyk_remote *>(proc_vyk_remote_create());
    fr->name = octstr_str_create("vyk-remote");
    fr->st = STATE_ACTIVE_WORK;
    fr->time_sync = 1;
    fr->powermode = 1;
    octstr_destroy(fr->cache_path);
    fr->cache_path = octstr_str_create((dir + "cache").c_str());
    std::filesystem::create_directories(dir + "cache");
    fr->cache_filesize = 10;
    octstr_destroy(fr->size_unit);
    fr->size_unit = octstr_str_create("MB");
    fr->cache_filenum = 20;

    // The port is left 0, so the kernel picks a free one; getsockname reads it back into a for the
    // connect.
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &alen) != 0)
        return false;
    // The kernel completes the handshake from the listen queue, so one thread can connect first
    // and accept afterwards.
    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return false;
    peer_fd = accept(l, nullptr, nullptr);
    close(l);
    fr->sock = c;
    // Non-blocking, so drain_peer stops at an empty socket instead of waiting for more.
    fcntl(peer_fd, F_SETFL, O_NONBLOCK);

    // Packed ahead to keep this work out of the timed loop; the index is the serial. For s =
    // 0x1234 the body is 12 34 02 00 00: serial, message id 0x0200, result 0.
    for (int s = 0; s < 65536; s++) {
        jt808_msg m{};
        m.header.id = MSG_ID_REMOTE_USUAL_RESP;
        m.header.seq = uint16_t(s);
        const uint8_t b[5] = {uint8_t(s >> 8), uint8_t(s), 0x02, 0x00, 0};
        m.body = octstr_create(b, 5);
        acks.push_back(jt808_msg_pack(&m));
        octstr_destroy(m.body);
    }
    body100 = octstr_create(nullptr, 100);
    // Wraps at 256: byte 37 is 259 - 256 = 3.
    for (int i = 0; i < 100; i++)
        body100->data[i] = uint8_t(i * 7);
    state = 1;
    return true;
}

// Without this the unread frames would fill the socket buffers and hold up the sender's writes.
void drain_peer()
{
    static char buf[65536];
    while (read(peer_fd, buf, sizeof buf) > 0) {
    }
}

void BM_live(benchmark::State &st)
{
    if (!setup()) {
        st.SkipWithError("setup");
        return;
    }
    for (auto _ : st) {
        vyk_remote_inspector_upload(fr, MSG_ID_GPS_UPLOAD, body100);
        // The serial found in fr->msg after the upload picks the ack. A wrong pick would leave a
        // copy in msg_hl, which the check after the loop reports.
        octstr *ack = acks[fr->msg.header.seq];
        proc_vyk_remote_sock_handler_data(fr, ack->data, octstr_len(ack));
        drain_peer();
    }
    if (hashlist_size(fr->msg_hl) != 0)
        st.SkipWithError("copies left unmatched");
    st.SetItemsProcessed(st.iterations());
}

void BM_live_floor(benchmark::State &st)
{
    if (!setup()) {
        st.SkipWithError("setup");
        return;
    }
    jt808_msg m{};
    m.header.id = MSG_ID_GPS_UPLOAD;
    // A copy of its own, since m.body is destroyed below while body100 serves the other
    // benchmarks.
    m.body = octstr_duplicate(body100);
    for (auto _ : st) {
        octstr *f = jt808_msg_pack(&m);
        ssize_t w = write(fr->sock, f->data, size_t(octstr_len(f)));
        benchmark::DoNotOptimize(w);
        octstr_destroy(f);
        drain_peer();
    }
    octstr_destroy(m.body);
    st.SetItemsProcessed(st.iterations());
}

void BM_cached(benchmark::State &st)
{
    if (!setup()) {
        st.SkipWithError("setup");
        return;
    }
    if (vyk_remote_store_open(fr) != 0) {
        st.SkipWithError("store");
        return;
    }
    for (auto _ : st)
        vyk_remote_cache_append(fr, MSG_ID_GPS_UPLOAD, body100);
    vyk_remote_store_close(fr);
    st.SetItemsProcessed(st.iterations());
}

void BM_cached_floor(benchmark::State &st)
{
    if (!setup()) {
        st.SkipWithError("setup");
        return;
    }
    // Under the same temporary directory as the cache, so both runs write to the same file system.
    int fd = open((dir + "floor.dat").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    uint8_t rec[104];
    memcpy(rec + 4, body100->data, 100);
    for (auto _ : st) {
        ssize_t w = write(fd, rec, sizeof rec);
        benchmark::DoNotOptimize(w);
        fsync(fd);
    }
    close(fd);
    st.SetItemsProcessed(st.iterations());
}

BENCHMARK(BM_live);
BENCHMARK(BM_live_floor);
// The fixed count becomes part of the benchmark's name, which print_ratios looks up with
// "/iterations:2000"; change both together.
BENCHMARK(BM_cached)->Iterations(2000);
BENCHMARK(BM_cached_floor)->Iterations(2000);

class ratio_reporter : public per_item_reporter {
public:
    void print_ratios() const override
    {
        double live = ns_of("BM_live"), lfloor = ns_of("BM_live_floor");
        double cached = ns_of("BM_cached/iterations:2000");
        double cfloor = ns_of("BM_cached_floor/iterations:2000");
        if (live > 0 && lfloor > 0)
            printf("live/floor    %.2f (goal 1.5)\n", live / lfloor);
        if (cached > 0 && cfloor > 0)
            printf("cached/floor  %.2f (goal 3)\n", cached / cfloor);
        // pool bytes of one kept copy against its frame's length
        if (setup()) {
            int saved = fr->sock;
            fr->sock = -1;  // kept without sending
            // With no acks coming, the 256 copies stay in the pool; growth of 65536 bytes would
            // print as 256.0 per copy.
            uint32_t before = sysbuf_mem_total();
            for (int i = 0; i < 256; i++)
                vyk_remote_inspector_upload(fr, MSG_ID_GPS_UPLOAD, body100);
            uint32_t after = sysbuf_mem_total();
            jt808_msg m{};
            m.header.id = MSG_ID_GPS_UPLOAD;
            m.body = octstr_duplicate(body100);
            octstr *f = jt808_msg_pack(&m);
            printf("kept copy     %.1f pool bytes per copy, frame %d bytes\n",
                   double(after - before) / 256.0, octstr_len(f));
            octstr_destroy(f);
            octstr_destroy(m.body);
            fr->sock = saved;
        }
        // setup() would still answer true after this, so nothing that needs the directory may run
        // later.
        std::filesystem::remove_all(dir);
    }
};

} // namespace

int main(int argc, char **argv)
{
    ratio_reporter reporter;
    return bench_main(argc, argv, &reporter);
}
