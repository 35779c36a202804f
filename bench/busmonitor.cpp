// The OTA server's bus monitor: EVENT_PROC_CAN_DATA posted to the D-Bus
// server with two bus-monitor FIFOs open, drained by a reader thread, against
// the same delivery to the server with no FIFO (its handler then returns at
// once: an empty handler) plus write(2) of the same 21-byte records to the
// same two FIFOs. The server has no bus here: the FIFOs are started through
// its dispatch with a method call built in place. Reports the ratio and the
// pool's charge before and after (it must stay flat). FIFOs live in a
// private temporary directory, so it runs anywhere (the goal: within 1.5
// times); run it in the test box as the other box benchmarks:
//   tools/testbox/run --bind BUILD -- BUILD/bench/bench_busmonitor
#include <benchmark/benchmark.h>
#include <dbus/dbus.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "base/config_manager.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "bench_util.h"
#include "local/ota_dbus/ota_dbus_server.h"
#include "local/ota_dbus/ota_dbus_util.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"
#include "runtime/rtu_internal.h"

namespace {

proc_dbus_server *srv;
std::string dir;
std::string fifo[2];
int reader_fd[2] = {-1, -1};
int writer_fd[2] = {-1, -1};  // the baseline's own descriptors
std::atomic<bool> stop_reader;
std::thread reader;

void drain()
{
    char buf[65536];
    while (!stop_reader.load()) {
        bool any = false;
        for (int fd : reader_fd)
            while (read(fd, buf, sizeof buf) > 0)
                any = true;
        if (!any)
            usleep(50);
    }
}

void call_router(const char *member, const std::string &path)
{
    DBusMessage *m = dbus_message_new_method_call("com.quelvo.TBOX.OTA.Server",
                                                  "/com/quelvo/TBOX/OTA/Server",
                                                  "com.quelvo.TBOX.OTA.Server.BusMonitoringAPI_1",
                                                  member);
    static unsigned serial = 1;
    dbus_message_set_serial(m, serial++);
    dbus_message_set_sender(m, ":1.1");
    const char *p = path.c_str();
    dbus_message_append_args(m, DBUS_TYPE_STRING, &p, DBUS_TYPE_INVALID);
    dbus_server_dispatch(srv, m);
    dbus_message_unref(m);
}

void setup()
{
    if (srv)
        return;
    char tmpl[] = "/tmp/kxb_bench_bm_XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    dir = std::string(tmpl) + "/";
    log_init("bench", LOG_LEVEL_ERROR, LOG_OPT_NOSOCKET);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    rtu_register_sys_evops();
    event_catalogue_register();
    proc_module_dbus_server_register();
    std::ofstream(dir + "config.xml")
        << "<config><array name=\"config_manager\"><key name=\"loop_names\">main</key>"
           "<key name=\"threads_in_pool\">0</key></array></config>";
    confpath_set(dir.c_str());
    static std::string s1 = dir + "sys", s2 = dir + "md5", s3 = dir + "bak", s4 = dir + "bmd5";
    md5path[0] = {s1.c_str(), s2.c_str()};
    md5path[1] = {s3.c_str(), s4.c_str()};
    if (config_manager_init((dir + "config.xml").c_str()) != 0)
        abort();
    rtu_enable_block_rst(0);
    rtu_create_loops();
    sys_state.store(SYS_STATE_PREPARE);
    rtu_module *m = rtu_module_create("dbus-server", "dbus", "main");
    if (!m || !m->proc)
        abort();
    do_pendings();
    rtu_module_prepare(m);
    srv = static_cast<proc_dbus_server *>(m->proc);
    snprintf(srv->client_owner, sizeof srv->client_owner, ":1.1");
    // this thread is loop main's: posts reach the server at once
    sys_state.store(SYS_STATE_RUN);
    for (int i = 0; i < 2; i++) {
        fifo[i] = dir + "bm" + std::to_string(i);
        mkfifo(fifo[i].c_str(), 0600);
        reader_fd[i] = open(fifo[i].c_str(), O_RDONLY | O_NONBLOCK);
        writer_fd[i] = open(fifo[i].c_str(), O_WRONLY | O_NONBLOCK);
    }
    reader = std::thread(drain);
    std::atexit([] {
        stop_reader.store(true);
        if (reader.joinable())
            reader.join();
        for (const std::string &f : fifo)
            unlink(f.c_str());
        unlink((dir + "config.xml").c_str());
        rmdir(dir.c_str());
    });
}

event_proc_can_data frame_record()
{
    event_proc_can_data r{};
    r.data.chan = 1;
    r.data.id = 0x98FECA00;
    static octstr *data = octstr_create("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    r.data.data = data;
    r.data.tv.tv_sec = 1700000000;
    return r;
}

void BM_server_two_fifos(benchmark::State &state)
{
    setup();
    call_router("startCanRouter", fifo[0]);
    call_router("startCanRouter", fifo[1]);
    event_proc_can_data r = frame_record();
    uint32_t before = sysbuf_mem_total();
    for (auto _ : state)
        event_post<EVENT_PROC_CAN_DATA>(r);
    state.counters["pool_growth_bytes"] = static_cast<double>(sysbuf_mem_total() - before);
    state.SetItemsProcessed(state.iterations());
    call_router("stopCanRouter", fifo[0]);
    call_router("stopCanRouter", fifo[1]);
}

void BM_empty_handler_plus_write(benchmark::State &state)
{
    setup();
    event_proc_can_data r = frame_record();
    uint8_t rec[BUS_MONITOR_FRAME_SIZE];
    uint32_t before = sysbuf_mem_total();
    for (auto _ : state) {
        event_post<EVENT_PROC_CAN_DATA>(r);  // the server has no FIFO: it returns at once
        bus_monitor_frame(&r.data, rec);
        for (int fd : writer_fd)
            benchmark::DoNotOptimize(write(fd, rec, sizeof rec));
    }
    state.counters["pool_growth_bytes"] = static_cast<double>(sysbuf_mem_total() - before);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_server_two_fifos)->Iterations(200000);
BENCHMARK(BM_empty_handler_plus_write)->Iterations(200000);

class ratio_reporter : public per_item_reporter {
public:
    void print_ratios() const override
    {
        double s = ns_of("BM_server_two_fifos/iterations:200000");
        double b = ns_of("BM_empty_handler_plus_write/iterations:200000");
        if (s > 0 && b > 0)
            printf("\nbus monitor: server %.0f ns per frame, baseline %.0f ns, ratio %.2f "
                   "(goal: at most 1.5)\n", s, b, s / b);
    }
};

}  // namespace

int main(int argc, char **argv)
{
    ratio_reporter r;
    return bench_main(argc, argv, &r);
}
