// The modem's AT line reader: lines per second through the reader and its
// result-line handlers, from a pseudo-terminal that a thread feeds, against
// the floor of the same wait and one-byte reads of the same bytes with no
// processing; and the pool's charge after 10^3 and 10^5 lines.
// Goals: within 1.3 times the floor; no growth of the charge.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "base/config_manager.h"
#include "base/hashlist.h"
#include "base/octstr.h"
#include "bench_util.h"
#include "vehicle/modem/rild.h"

namespace {

constexpr int BATCH = 1000;

// Unsolicited results of a module that is online, and the odd final answer.
const std::string &batch()
{
    static std::string b;
    if (!b.empty())
        return b;
    const char *lines[] = {
        "^HCSQ: \"LTE\",55,40,120,20", "+CGREG: 0,1", "^NDISSTATEX: 1,1,,,\"IPV4\"",
        "^NETSCAN: 1850,1A2B,46001,0,-90,6", "+CME ERROR: SIM busy", "OK",
        "^SIMST: 1", "+CFUN: 1",
    };
    for (int i = 0; i < BATCH; i++)
        b += std::string("\r\n") + lines[i % 8] + "\r\n";
    return b;
}

struct pty_pair {
    int master = -1, slave = -1;
    pty_pair()
    {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            abort();
        termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    ~pty_pair()
    {
        close(master);
        close(slave);
    }
};

void feed(int fd)
{
    const std::string &b = batch();
    size_t off = 0;
    while (off < b.size()) {
        ssize_t n = write(fd, b.data() + off, b.size() - off);
        if (n <= 0)
            return;
        off += static_cast<size_t>(n);
    }
}

proc_rild *make_proc(int fd)
{
    auto *p = new proc_rild{};
    p->fd = fd;
    rild_msg_init(&p->msg);
    return p;
}

uint64_t pool_charge()
{
    uint64_t used = 0;
    for (int i = 0; i <= 10; i++) {
        sysbuf_class_stats st;
        if (sysbuf_get_class_stats(i, &st) == 0)
            used += static_cast<uint64_t>(st.total_buffers - st.avail_buffers) *
                    (st.size ? st.size : 1);
    }
    return used;
}

void BM_at_reader(benchmark::State &state)
{
    pty_pair t;
    proc_rild *p = make_proc(t.slave);
    for (auto _ : state) {
        std::thread w(feed, t.master);
        for (int i = 0; i < BATCH * 2; i++)  // every line and the empty one before it
            rild_huawei_line_proc(p);
        w.join();
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
    hashlist_destroy(p->msg.resp_funcs);
    hashlist_destroy(p->msg.sms_funcs);
    delete p;
}

void BM_at_floor(benchmark::State &state)
{
    pty_pair t;
    for (auto _ : state) {
        std::thread w(feed, t.master);
        int lines = 0;
        while (lines < BATCH * 2) {
            pollfd pf = {t.slave, POLLIN, 0};
            if (poll(&pf, 1, 3000) <= 0)
                break;
            char c;
            if (read(t.slave, &c, 1) != 1)
                break;
            lines += c == '\n';
        }
        w.join();
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}

BENCHMARK(BM_at_reader)->UseRealTime();
BENCHMARK(BM_at_floor)->UseRealTime();

class ratio_reporter : public per_item_reporter {
public:
    void print_ratios() const override
    {
        double reader = ns_of("BM_at_reader/real_time");
        double floor = ns_of("BM_at_floor/real_time");
        if (reader > 0 && floor > 0)
            printf("AT reader: %.0f ns a line, floor %.0f ns: %.2f times the floor (goal 1.3)\n",
                   reader, floor, reader / floor);
        // the pool's charge after 10^3 and 10^5 lines through the reader
        pty_pair t;
        proc_rild *p = make_proc(t.slave);
        uint64_t base = pool_charge(), after3 = 0;
        for (int round = 0; round < 100; round++) {
            std::thread w(feed, t.master);
            for (int i = 0; i < BATCH * 2; i++)
                rild_huawei_line_proc(p);
            w.join();
            if (round == 0)
                after3 = pool_charge();
        }
        uint64_t after5 = pool_charge();
        printf("pool charge: %llu before, %llu after 10^3 lines, %llu after 10^5 lines "
               "(goal: no growth)\n",
               static_cast<unsigned long long>(base), static_cast<unsigned long long>(after3),
               static_cast<unsigned long long>(after5));
        hashlist_destroy(p->msg.resp_funcs);
        hashlist_destroy(p->msg.sms_funcs);
        delete p;
    }
};

}  // namespace

int main(int argc, char **argv)
{
    ratio_reporter reporter;
    return bench_main(argc, argv, &reporter);
}
