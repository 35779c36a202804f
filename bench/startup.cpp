// Start-up of kxb with the sample configuration, from exec until every loop
// thread waits inside its loop, and its peak resident memory; against
// /bin/true started the same way in the same run, from exec to its exit.
// kxb runs only in the test box:
//   tools/testbox/run --bind BUILD -- BUILD/bench/bench_startup
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;

std::string kxb_path;
const std::set<std::string> loop_names = {"main", "can"};  // the sample's loops

pid_t spawn(const char *path, char *const argv[])
{
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir("/") != 0)
            _exit(126);
        FILE *null = freopen("/dev/null", "w", stdout);
        null = freopen("/dev/null", "w", stderr);
        (void)null;
        execv(path, argv);
        _exit(127);
    }
    return pid;
}

std::string read_small(const std::string &path)
{
    std::ifstream f(path);
    std::string s;
    std::getline(f, s);
    return s;
}

// True when a thread of every loop's name is blocked in epoll: its loop runs
// and has nothing left to do.
// A "Vm..:" or "Rss..:" line of /proc/PID/status, in KiB.
long status_kib(pid_t pid, const char *field)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    size_t n = strlen(field);
    while (std::getline(f, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return atol(line.c_str() + n + 1);
    return 0;
}

bool loops_inside(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    std::set<std::string> waiting;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string t = dir + "/" + e->d_name;
        std::string comm = read_small(t + "/comm");
        if (!loop_names.count(comm))
            continue;
        if (read_small(t + "/wchan").find("epoll") != std::string::npos)
            waiting.insert(comm);
    }
    closedir(d);
    return waiting == loop_names;
}

void BM_StartupAgainstTrue(benchmark::State &state)
{
    double sum_true = 0, sum_kxb = 0;
    long rss_true = 0, rss_kxb = 0, anon_kxb = 0;
    int runs = 0;
    for (auto _ : state) {
        // the floor: /bin/true, exec to exit
        char t0[] = "/bin/true";
        char *targv[] = {t0, nullptr};
        auto a = clk::now();
        pid_t tp = spawn("/bin/true", targv);
        int st;
        rusage ru{};
        wait4(tp, &st, 0, &ru);
        double floor_s = std::chrono::duration<double>(clk::now() - a).count();
        rss_true = std::max(rss_true, ru.ru_maxrss);

        // kxb: exec until its loops wait, then SIGINT
        std::vector<char> p(kxb_path.begin(), kxb_path.end());
        p.push_back('\0');
        char *kargv[] = {p.data(), nullptr};
        a = clk::now();
        pid_t kp = spawn(p.data(), kargv);
        bool ok = false;
        while (!(ok = loops_inside(kp))) {
            if (waitpid(kp, &st, WNOHANG) == kp)
                break;
            if (clk::now() - a > std::chrono::seconds(30))
                break;
            usleep(200);
        }
        double kxb_s = std::chrono::duration<double>(clk::now() - a).count();
        if (!ok) {
            kill(kp, SIGKILL);
            waitpid(kp, &st, 0);
            state.SkipWithError("kxb did not get its loops running");
            break;
        }
        // The process's own peak: wait4 would also count the short-lived
        // children it forks (their copies of its pages).
        rss_kxb = std::max(rss_kxb, status_kib(kp, "VmHWM"));
        anon_kxb = std::max(anon_kxb, status_kib(kp, "RssAnon"));
        kill(kp, SIGINT);
        waitpid(kp, &st, 0);

        state.SetIterationTime(kxb_s);
        sum_true += floor_s;
        sum_kxb += kxb_s;
        runs++;
    }
    if (runs) {
        state.counters["true_ms"] = 1000.0 * sum_true / runs;
        state.counters["kxb_ms"] = 1000.0 * sum_kxb / runs;
        state.counters["ratio"] = sum_kxb / sum_true;
        state.counters["true_peak_KiB"] = static_cast<double>(rss_true);
        state.counters["kxb_peak_KiB"] = static_cast<double>(rss_kxb);
        // of which private (anonymous) memory; the rest is shared library pages
        state.counters["kxb_anon_KiB"] = static_cast<double>(anon_kxb);
    }
}
BENCHMARK(BM_StartupAgainstTrue)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    if (access("/run/testbox", F_OK) != 0) {
        fprintf(stderr, "bench_startup starts kxb: run it in the test box "
                        "(tools/testbox/run --bind BUILD -- BUILD/bench/bench_startup)\n");
        return 2;
    }
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return 2;
    self[n] = '\0';
    std::string dir(self);
    dir.erase(dir.rfind('/'));
    kxb_path = dir + "/../src/kxb/kxb";
    if (const char *k = getenv("KXB"))
        kxb_path = k;
    if (access(kxb_path.c_str(), X_OK) != 0) {
        fprintf(stderr, "no kxb at %s (set KXB)\n", kxb_path.c_str());
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
