// Configuration lookups: config_manager_get_value of a dotted key in a
// configuration of realistic size against a flat std::unordered_map lookup
// that does the same work (takes a mutex, finds the key, copies the value
// into a new string). The ratio manager/map of each pair is printed at the
// end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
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

bool setup()
{
    static bool done = false;
    if (done)
        return true;
    char t[] = "/tmp/kxb_bench_config.XXXXXX";
    if (!mkdtemp(t))
        return false;
    std::string dir = std::string(t) + "/";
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
    std::ofstream(dir + "config.xml") << xml;
    confpath_set(dir.c_str());
    if (config_manager_init((dir + "config.xml").c_str()) != 0)
        return false;
    std::filesystem::remove_all(dir);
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

void BM_lookup_manager(benchmark::State &state)
{
    if (!setup()) {
        state.SkipWithError("configuration could not be loaded");
        return;
    }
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
    if (!setup()) {
        state.SkipWithError("configuration could not be loaded");
        return;
    }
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

BENCHMARK(BM_lookup_manager);
BENCHMARK(BM_lookup_flat_map);
BENCHMARK(BM_lookup_manager)->Threads(4)->UseRealTime();
BENCHMARK(BM_lookup_flat_map)->Threads(4)->UseRealTime();

class ratio_reporter : public per_item_reporter {
public:
    void print_ratios() const override
    {
        printf("\nconfig_manager_get_value / flat map + mutex + copy, ns per lookup "
               "(goal: ratio within 3)\n");
        printf("%-44s %8s %8s %7s\n", "case", "manager", "map", "ratio");
        for (const auto &[name, mgr_ns] : per_item) {
            double map_ns = counterpart(name, "manager", "flat_map");
            if (map_ns > 0)
                printf("%-44s %8.1f %8.1f %7.2f\n", name.c_str(), mgr_ns, map_ns,
                       mgr_ns / map_ns);
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    ratio_reporter reporter;
    return bench_main(argc, argv, &reporter);
}
