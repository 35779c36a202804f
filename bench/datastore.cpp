// The data store: appends of 100-byte records with a save every 100 records,
// against write(2) of the same bytes to one file with an fsync every 100
// records (the save's fsync counted on both sides). Each iteration runs one
// batch of each, alternately, so that both see the same disk at the same
// moment; the ratio store / write is printed at the end (goal: within 3).
// Files go to a temporary directory under /var/tmp (a disk, not tmpfs), or
// under $KXB_BENCH_DIR.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "base/data_store.h"
#include "base/sysbuf.h"
#include "bench_util.h"

namespace {

constexpr int record_len = 100;
constexpr int batch = 100;

int bench_filter(const struct dirent *e) { return is_data_store_file("bench_ds", e); }

double total_store_ns, total_write_ns;
long total_batches;

void BM_datastore_vs_write(benchmark::State &state)
{
    const char *root = getenv("KXB_BENCH_DIR");
    std::string tmpl = std::string(root ? root : "/var/tmp") + "/kxb_bench_ds.XXXXXX";
    std::vector<char> t(tmpl.begin(), tmpl.end());
    t.push_back(0);
    if (!mkdtemp(t.data())) {
        state.SkipWithError("no temporary directory");
        return;
    }
    std::string dir = std::string(t.data()) + "/";
    static bool registered;
    if (!registered) {
        register_data_store_file_filter("bench_ds", bench_filter);
        registered = true;
    }
    // A ring of 1 MB files, as the offline cache is configured.
    data_store *ds = data_store_open("bench_ds", dir.c_str(), 50, 0, DS_FILE_LIMIT_FILE_SIZE, 1,
                                     "MB", 1);
    int fd = open((dir + "plain.dat").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!ds || fd < 0) {
        state.SkipWithError("cannot open the store or the plain file");
        return;
    }
    char rec[record_len];
    memset(rec, 'r', sizeof rec);
    double store_ns = 0, write_ns = 0;
    using clk = std::chrono::steady_clock;
    for (auto _ : state) {
        auto a = clk::now();
        for (int i = 0; i < batch; i++)
            benchmark::DoNotOptimize(data_store_append(ds, rec, record_len));
        data_store_save(ds);
        auto b = clk::now();
        for (int i = 0; i < batch; i++)
            benchmark::DoNotOptimize(write(fd, rec, record_len));
        fsync(fd);
        auto c = clk::now();
        double s = std::chrono::duration<double, std::nano>(b - a).count();
        double w = std::chrono::duration<double, std::nano>(c - b).count();
        store_ns += s;
        write_ns += w;
        state.SetIterationTime(s / 1e9);
    }
    data_store_close(ds);
    close(fd);
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "cannot remove %s\n", dir.c_str());
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * record_len);
    state.counters["write_ns_per_batch"] = write_ns / state.iterations();
    state.counters["ratio"] = write_ns > 0 ? store_ns / write_ns : 0;
    total_store_ns += store_ns;
    total_write_ns += write_ns;
    total_batches += state.iterations();
}
BENCHMARK(BM_datastore_vs_write)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

} // namespace

int main(int argc, char **argv)
{
    if (bench_main(argc, argv, nullptr) != 0)
        return 1;
    if (total_batches > 0 && total_write_ns > 0)
        printf("\ndata store / write(2), per batch of %d records of %d bytes with one save "
               "(fsync): %.1f us / %.1f us, ratio %.2f (goal: within 3)\n",
               batch, record_len, total_store_ns / total_batches / 1000,
               total_write_ns / total_batches / 1000, total_store_ns / total_write_ns);
    return 0;
}
