// Configuration lookups: config_manager_get_value of a dotted key in a
// configuration of realistic size against a flat std::unordered_map lookup
// that does the same work (takes a mutex, finds the key, copies the value
// into a new string). Configuration writes: config_manager_set_value_int of
// a key of the system file (with its backup and sidecars, as the power
// countdown writes it) against one atomic write of the same bytes (temporary
// file, fsync, rename, directory fsync). The ratio of each pair is printed
// at the end.
#include <benchmark/benchmark.h>

#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "base/config_manager.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "bench_util.h"

namespace {

// 24 arrays of 4 sub-arrays of 4 keys plus 8 keys each: 576 keys, the size
// of the box's merged configuration.
constexpr int ARRAYS = 24, SUBS = 4, SUB_KEYS = 4, TOP_KEYS = 8;

std::string key_value(int a, int s, int k)
{
    // Values as they look: numbers, addresses, names.
    switch ((a + s + k) % 3) {
    case 0:
        return std::to_string(250000 + a * 7 + k);
    case 1:
        return "192.168." + std::to_string(a) + "." + std::to_string(k + 100);
    default:
        return "value_of_" + std::to_string(a) + "_" + std::to_string(s) + "_" + std::to_string(k);
    }
}

std::unordered_map<std::string, std::string> flat;
std::mutex flat_lock;
std::vector<std::string> dotted;  // the keys looked up, two and three levels deep
std::string dir;                  // the configuration directory, removed at the end
std::string sys_file, side_sys, side_bak, bak_file;

bool setup()
{
    static bool done = false;
    if (done)
        return true;
    char t[] = "/tmp/kxb_bench_config.XXXXXX";
    if (!mkdtemp(t))
        return false;
    dir = std::string(t) + "/";
    std::string xml = "<config>\n";
    for (int a = 0; a < ARRAYS; a++) {
        std::string an = "module_" + std::to_string(a);
        xml += "<array name=\"" + an + "\">\n";
        for (int s = 0; s < SUBS; s++) {
            std::string sn = "sub" + std::to_string(s);
            xml += "<array name=\"" + sn + "\">\n";
            for (int k = 0; k < SUB_KEYS; k++) {
                std::string kn = "key" + std::to_string(k);
                std::string v = key_value(a, s, k);
                xml += "<key name=\"" + kn + "\">" + v + "</key>\n";
                flat[an + "." + sn + "." + kn] = v;
            }
            xml += "</array>\n";
        }
        for (int k = 0; k < TOP_KEYS; k++) {
            std::string kn = "setting_" + std::to_string(k);
            std::string v = key_value(a, 9, k);
            xml += "<key name=\"" + kn + "\">" + v + "</key>\n";
            flat[an + "." + kn] = v;
        }
        xml += "</array>\n";
    }
    xml += "</config>\n";
    // The settings live in the system file, as on the box; the main file
    // names the files.
    std::ofstream(dir + "sys_config.xml") << xml;
    std::ofstream(dir + "config.xml")
        << "<config><array name=\"config_manager\">"
           "<key name=\"sys_config_file\">sys_config.xml</key>"
           "<key name=\"sys_config_file_bak\">sys_config_bak.xml</key>"
           "</array></config>\n";
    sys_file = dir + "sys_config.xml";
    bak_file = dir + "sys_config_bak.xml";
    side_sys = dir + "md5_sys_config";
    side_bak = dir + "md5_sys_config_bak";
    md5path[MD5_SYS_CONF_PATH] = {sys_file.c_str(), side_sys.c_str()};
    md5path[MD5_SYS_CONF_BAK_PATH] = {bak_file.c_str(), side_bak.c_str()};
    confpath_set(dir.c_str());
    if (config_manager_init((dir + "config.xml").c_str()) != 0)
        return false;
    for (int i = 0; i < 64; i++) {
        int a = (i * 7) % ARRAYS;
        dotted.push_back(i % 2 ? "module_" + std::to_string(a) + ".sub" + std::to_string(i % SUBS) +
                                     ".key" + std::to_string(i % SUB_KEYS)
                               : "module_" + std::to_string(a) + ".setting_" +
                                     std::to_string(i % TOP_KEYS));
    }
    done = true;
    return true;
}

bool ready(benchmark::State &state)
{
    if (setup())
        return true;
    state.SkipWithError("configuration could not be loaded");
    return false;
}

void BM_lookup_manager(benchmark::State &state)
{
    if (!ready(state))
        return;
    // Keys are constant byte strings, as the components pass them.
    std::vector<const octstr *> keys;
    for (const std::string &k : dotted)
        keys.push_back(octstr_imm(k.c_str()));
    size_t i = 0;
    for (auto _ : state) {
        octstr *v = config_manager_get_value(keys[i++ & 63]);
        benchmark::DoNotOptimize(v);
        octstr_destroy(v);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_lookup_flat_map(benchmark::State &state)
{
    if (!ready(state))
        return;
    size_t i = 0;
    for (auto _ : state) {
        std::string *v = nullptr;
        {
            std::lock_guard<std::mutex> g(flat_lock);
            auto it = flat.find(dotted[i++ & 63]);
            if (it != flat.end())
                v = new std::string(it->second);
        }
        benchmark::DoNotOptimize(v);
        delete v;
    }
    state.SetItemsProcessed(state.iterations());
}

// One write of each kind, timed apart: a setting of the system file as the
// sleep countdown writes it, and the baseline, the bytes of the system file
// written once, atomically and durably, by hand. Both cases run both writes
// in every iteration, so that the load of the shared disk falls on both
// alike; each reports the time of its own.
struct write_pair {
    std::string bytes, target, tmp;
    int n = 0;

    bool manager_write()
    {
        return config_manager_set_value_int(octstr_imm("module_3.setting_1"), n++ % 100) == 0;
    }
    bool atomic_write()
    {
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool ok = fd >= 0 &&
                  write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                  fsync(fd) == 0;
        if (fd >= 0)
            close(fd);
        int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ok = ok && rename(tmp.c_str(), target.c_str()) == 0 && dfd >= 0 && fsync(dfd) == 0;
        if (dfd >= 0)
            close(dfd);
        return ok;
    }
};

template <class F> double timed(F f, bool *ok)
{
    auto t0 = std::chrono::steady_clock::now();
    *ok = f() && *ok;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void run_writes(benchmark::State &state, bool manager_side)
{
    if (!ready(state))
        return;
    write_pair w;
    std::ifstream in(sys_file, std::ios::binary);
    w.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    w.target = dir + "baseline.xml";
    w.tmp = w.target + ".tmp";
    for (auto _ : state) {
        bool ok = true;
        double mgr = timed([&] { return w.manager_write(); }, &ok);
        double atomic = timed([&] { return w.atomic_write(); }, &ok);
        if (!ok) {
            state.SkipWithError("write failed");
            return;
        }
        state.SetIterationTime(manager_side ? mgr : atomic);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_write_manager(benchmark::State &state) { run_writes(state, true); }
void BM_write_atomic_file(benchmark::State &state) { run_writes(state, false); }

BENCHMARK(BM_lookup_manager);
BENCHMARK(BM_lookup_flat_map);
BENCHMARK(BM_lookup_manager)->Threads(4)->UseRealTime();
BENCHMARK(BM_lookup_flat_map)->Threads(4)->UseRealTime();
BENCHMARK(BM_write_manager)->UseManualTime();
BENCHMARK(BM_write_atomic_file)->UseManualTime();

class ratio_reporter : public per_item_reporter {
public:
    void print_ratios() const override
    {
        table("config_manager_get_value / flat map + mutex + copy, ns per lookup "
              "(goal: ratio within 3)",
              "map", "lookup_manager", "lookup_flat_map", 1);
        table("config_manager_set_value_int of the system file / one atomic write of the same "
              "bytes, us per write (goal: ratio within 2)",
              "atomic", "write_manager", "write_atomic_file", 1000);
    }

private:
    // Each case named with `what` beside its counterpart named with `with`.
    void table(const char *title, const char *baseline, const char *what, const char *with,
               double unit_ns) const
    {
        printf("\n%s\n", title);
        printf("%-44s %8s %8s %7s\n", "case", "manager", baseline, "ratio");
        for (const auto &[name, ns] : per_item) {
            double base_ns = counterpart(name, what, with);
            if (base_ns > 0)
                printf("%-44s %8.1f %8.1f %7.2f\n", name.c_str(), ns / unit_ns, base_ns / unit_ns,
                       ns / base_ns);
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    ratio_reporter reporter;
    int ret = bench_main(argc, argv, &reporter);
    if (!dir.empty())
        std::filesystem::remove_all(dir);
    return ret;
}
