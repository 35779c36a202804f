// The GNSS tick's splitting and decoding of one 200 ms burst at 115200 bit/s
// (about 2.3 KB of the six sentence types) against a bare pass over the same
// bytes that only finds '$' and carriage returns and computes the checksums.
// Goal: within 30 times the bare pass.
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>

#include "base/octstr.h"
#include "bench_util.h"
#include "vehicle/gnss/nmea.h"

namespace {

// Frames a body as an NMEA sentence. The checksum is the XOR of the bytes between '$' and '*', as
// two upper-case hex digits: "AB" gives 0x41 ^ 0x42 = 0x03, so "$AB*03" and the line end.
std::string sentence(const std::string &body)
{
    unsigned char sum = 0;
    for (unsigned char c : body)
        sum ^= c;
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return "$" + body + tail;
}

// 115200 bit/s, 10 bits a byte, for 200 ms.
const size_t burst_bytes = 115200 / 10 / 5;

const std::string &burst()
{
    // Built on the first call and kept. Both benchmarks make that call before their timed loop, so
    // building it is not measured.
    static std::string b;
    if (!b.empty())
        return b;
    const char *bodies[] = {
        "GPRMC,083559.00,A,3150.7833,N,11711.9196,E,10.0,45.5,190426,,,A",
        "GPVTG,45.5,T,40.0,M,10.0,N,18.5,K,A",
        "GPGGA,083559.00,3150.7833,N,11711.9196,E,1,08,1.01,38.5,M,-3.2,M,,",
        "GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1",
        "GPGSV,3,1,10,01,40,083,46,02,17,308,41,03,07,344,39,04,22,228,45",
        "GPGSV,3,2,10,05,50,100,30,06,60,200,,07,10,300,20,08,11,120,21",
        "GPGSV,3,3,10,09,12,010,22,10,13,020",
        "GPGLL,3150.7833,N,11711.9196,E,083559.00,A,A",
    };
    for (size_t i = 0;; i++) {
        std::string s = sentence(bodies[i % (sizeof bodies / sizeof bodies[0])]);
        // The bodies are repeated in turn until the next sentence would pass burst_bytes, so the
        // burst stays within 2304 bytes and ends on a whole sentence.
        if (b.size() + s.size() > burst_bytes)
            break;
        b += s;
    }
    return b;
}

void BM_nmea_tick(benchmark::State &state)
{
    const std::string &b = burst();
    // One buffer and one record serve all iterations, so creating them is not timed.
    octstr *buf = gps_buf_create();
    gps_nmea_type rec{};
    for (auto _ : state) {
        // 100-byte receives, as the descriptor handler reads them.
        for (size_t off = 0; off < b.size(); off += 100)
            gps_buf_append(buf, b.data() + off,
                           static_cast<long>(std::min<size_t>(100, b.size() - off)));
        benchmark::DoNotOptimize(gps_buf_process(buf, &rec));
    }
    octstr_destroy(buf);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.size()));
}

void BM_scan_baseline(benchmark::State &state)
{
    const std::string &b = burst();
    for (auto _ : state) {
        const char *p = b.data(), *end = p + b.size();
        unsigned ok = 0;
        while (p < end) {
            const char *d = static_cast<const char *>(memchr(p, '$', end - p));
            if (!d)
                break;
            // The search starts at the '$', so a carriage return before it cannot be taken for
            // this sentence's end.
            const char *cr = static_cast<const char *>(memchr(d, '\r', end - d));
            if (!cr)
                break;
            unsigned char sum = 0;
            // Stopping at cr - 3 leaves out '*' and the two digits: in "$AB*03" only A and B are
            // summed.
            for (const char *q = d + 1; q < cr - 3; q++)
                sum ^= static_cast<unsigned char>(*q);
            // Using each sum keeps the compiler from dropping the checksum loop.
            ok += sum;
            // The line feed left over is skipped by the next search for '$'.
            p = cr + 1;
        }
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.size()));
}

BENCHMARK(BM_nmea_tick);
BENCHMARK(BM_scan_baseline);

class ratio_reporter : public per_item_reporter {
public:
    void print_ratios() const override
    {
        // These benchmarks set neither a fixed count nor real time, so their names carry no
        // suffix.
        double tick = ns_of("BM_nmea_tick"), scan = ns_of("BM_scan_baseline");
        if (tick > 0 && scan > 0)
            printf("\nburst of %zu bytes: tick %.1f us, bare pass %.1f us, ratio %.1f "
                   "(goal: within 30)\n",
                   burst().size(), tick / 1000, scan / 1000, tick / scan);
    }
};

}  // namespace

int main(int argc, char **argv)
{
    // Must come before the benchmarks, which create an octstr buffer.
    octstr_init();
    ratio_reporter reporter;
    return bench_main(argc, argv, &reporter);
}
