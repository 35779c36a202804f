// Fuzz target: the OTA D-Bus server fed what the client sends and what its
// peers answer. There is no bus: each step of the input builds one message
// (interface, member, sender and arguments of any D-Bus type from the
// input) and hands it to the dispatch, or posts one of the answer and
// state events the server follows (texts from the input, UTF-8 or not), or
// fires the reply timer. Nothing may crash, no text reaches libdbus
// unchecked (libdbus aborts on a bad one), and no call is answered twice
// nor an answer sent to a call never made (the send hook counts them). The
// self-update members work below a root of the target's own, with programs
// that do nothing in place of tar, the installer and sync.
#include <dbus/dbus.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/config_manager.h"
#include "base/octstr.h"
#include "fuzz_module.h"
#include "fuzz_support.h"
#include "local/ota_dbus/ota_dbus_server.h"
#include "local/ota_dbus/ota_dbus_util.h"
#include "local/ota_dbus/self_update.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"
#include "runtime/rtu_timer.h"

namespace {

// Set once by the first input's setup and kept for the whole process, so calls still open when one
// input ends carry over to the next.
proc_dbus_server *srv;
// The next serial to hand out. It starts at 1 because D-Bus reserves 0 as invalid, and it is not
// reset between inputs, so it stays in step with answered.
unsigned serial = 1;
std::vector<bool> answered;   // by the call's serial
std::vector<std::string> paths;

// The send hook: it takes what the server sends and judges only returns and errors, by the serial
// they reply to. Other messages the server sends pass uncounted.
void count_reply(DBusMessage *m)
{
    int t = dbus_message_get_type(m);
    if (t != DBUS_MESSAGE_TYPE_METHOD_RETURN && t != DBUS_MESSAGE_TYPE_ERROR)
        return;
    unsigned rs = dbus_message_get_reply_serial(m);
    // Serials given so far are 1 to serial - 1. After three messages serial is 4, so answers to 1,
    // 2 and 3 pass, while 0 or 4 aborts.
    if (rs == 0 || rs >= serial) {
        fputs("fuzz: an answer to a call never made\n", stderr);
        abort();
    }
    // Grows with slack so that not every new serial resizes: a first answer to serial 1 makes 1025
    // entries, all false. It must come before the lookup, which has no bounds check.
    if (answered.size() <= rs)
        answered.resize(rs + 1024);
    if (answered[rs]) {
        fputs("fuzz: a call answered twice\n", stderr);
        abort();
    }
    answered[rs] = true;
}

void setup()
{
    // An inherited address could lead libdbus to a real session bus of the machine running the
    // target.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    fuzz::runtime();
    proc_module_dbus_server_register();
    const std::string &d = fuzz::dir();
    // The key goes in the third argument because it belongs beside the manager's array, not inside
    // it.
    fuzz::manager_config("main", "", "<key name=\"vin\">LKXBSAMPLE0000001</key>");
    fuzz::create_loops();
    rtu_module *m = rtu_module_create("dbus-server", "dbus", "main");
    if (!m || !m->proc)
        abort();
    do_pendings();
    if (rtu_module_prepare(m) != 0)
        abort();
    srv = static_cast<proc_dbus_server *>(m->proc);
    // The same name step gives as sender when bit 0x20 of its op is clear, so those messages come
    // from the recorded owner and the others, from :1.9, do not.
    snprintf(srv->client_owner, sizeof srv->client_owner, ":1.7");
    dbus_server_set_send_hook(count_reply);
    // the self-update's fixed paths below a root of ours, and files the
    // client may name there
    std::string root = d + "box";
    // Parents come before children, since mkdir makes one level at a time; the empty entry makes
    // the root itself.
    for (const char *sub : {"", "/data", "/data/update", "/extdata", "/extdata/update",
                            "/extdata/base", "/extdata/bak"})
        mkdir((root + sub).c_str(), 0755);
    selfupdate_set_root(root.c_str());
    selfupdate_set_programs("/bin/true", "/bin/true", "/bin/true");
    fuzz::write_file(d + "pkg.tar.gz", "not a package");
    fuzz::write_file(d + "delta.bin", "not a delta");
    // A mix of existing files, a directory and names with no file behind them at setup. The list
    // must not be empty, because text takes an index modulo its size.
    paths = {d + "pkg.tar.gz", d + "delta.bin", root + "/data/update", d + "none.tar.gz",
             root + "/data/update/update.tar.gz"};
    sys_state.store(SYS_STATE_RUN);
}

const char *const ifaces[] = {
    "com.quelvo.TBOX.OTA.Server.EnvAPI_1",          "com.quelvo.TBOX.OTA.Server.PlatformAPI_1",
    "com.quelvo.TBOX.OTA.Server.BusMonitoringAPI_1", "com.quelvo.TBOX.OTA.Server.VehiclePropertyAPI_1",
    "com.quelvo.TBOX.OTA.Server.TPAPI_1",           "com.quelvo.TBOX.OTA.Server.HUAPI_1",
    "com.quelvo.TBOX.OTA.Server.SelfUpdateAPI_1",   "com.quelvo.TBOX.OTA.Server.LockCANAPI_1",
    "com.quelvo.Other"};
const char *const members[] = {
    "getVIN", "getID", "getSWVersion", "getOdometer", "getVehicleProperty", "startCanRouter",
    "stopCanRouter", "checkCanPhysicalLink", "createUdsOnCanLogicalLink",
    "releaseUdsOnCanLogicalLink", "setUdsOnCanLogicalLinkParameter", "sendUdsOnCanRequest",
    "sendUdsOnCanRequestFunc", "configureUdsOnCanFirewall", "getVersion", "sendFile", "display",
    "displayListAdd", "setdisplayvalue", "readOption", "getVersions", "startGeneration",
    "generationFinished", "startUpdate_tbox", "getErrorCode", "lockCan", "unlockCan",
    "notifyConnect", "nothing"};

using fuzz::reader;

// A text libdbus will take: the input's when it is UTF-8, else a stand-in;
// now and then a file the self-update can find.
std::string text(reader &r)
{
    std::string s = r.bytes(40);
    uint8_t k = r.u8();
    // Bit 1 selects a path and the bits above it say which: k = 0x0A gives 2 % 5, the update
    // directory. The bytes already read into s are then dropped.
    if (k & 2)
        return paths[(k >> 2) % paths.size()];
    if (k & 1)
        s.append(static_cast<size_t>(r.u8()) * 20, 'x');  // long ones too
    return dbus_text_valid(s.data(), s.size()) ? s : "x";
}

// Appends 0 to 4 arguments without regard to what the member expects, so wrong counts and types
// reach the server too. Once the input is spent, the remaining arguments are INT32 zeros.
void append_args(DBusMessage *m, reader &r)
{
    DBusMessageIter it;
    dbus_message_iter_init_append(m, &it);
    int nargs = r.u8() % 5;
    for (int a = 0; a < nargs; a++) {
        switch (r.u8() % 7) {
        case 0: {
            int32_t v = static_cast<int32_t>(r.u32());
            dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &v);
            break;
        }
        case 1: {
            uint32_t v = r.u32();
            dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &v);
            break;
        }
        case 2: {
            std::string s = text(r);
            const char *c = s.c_str();
            // libdbus wants the address of the char pointer and copies the text, so s may go out
            // of scope after this call.
            dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &c);
            break;
        }
        case 3:
        case 4: {
            // arrays of u32 (lengths around the link's 12 and 20) or of bytes
            bool bytes = r.u8() & 1;
            // Gives 0 to 23 elements for u32 and 0 to 255 for bytes, or, when a further input byte
            // is odd, a multiple of 20 up to 5100 bytes.
            int len = r.u8();
            if (!bytes)
                len = len % 24;
            else if (r.u8() & 1)
                len *= 20;
            DBusMessageIter sub;
            dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, bytes ? "y" : "u", &sub);
            std::vector<uint32_t> u(static_cast<size_t>(len));
            std::vector<uint8_t> y(static_cast<size_t>(len));
            // Fills both vectors from one input byte per element, so u32 values stay within 0 to
            // 255; only the vector of the chosen type is appended.
            for (int i = 0; i < len; i++)
                u[static_cast<size_t>(i)] = y[static_cast<size_t>(i)] = r.u8();
            const uint32_t *up = u.data();
            const uint8_t *yp = y.data();
            if (bytes)
                dbus_message_iter_append_fixed_array(&sub, DBUS_TYPE_BYTE, &yp, len);
            else
                dbus_message_iter_append_fixed_array(&sub, DBUS_TYPE_UINT32, &up, len);
            dbus_message_iter_close_container(&it, &sub);
            break;
        }
        case 5: {
            double d = static_cast<double>(static_cast<int32_t>(r.u32()));
            dbus_message_iter_append_basic(&it, DBUS_TYPE_DOUBLE, &d);
            break;
        }
        default: {
            // libdbus accepts only 0 or 1 as a boolean, hence the mask.
            dbus_bool_t b = r.u8() & 1;
            dbus_message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &b);
            break;
        }
        }
    }
}

// Unlike text, the bytes are not checked for UTF-8. An even flag byte, or spent input, gives null;
// otherwise the caller owns the string and destroys it.
octstr *raw(reader &r, size_t max)
{
    std::string s = r.bytes(max);
    return r.u8() & 1 ? octstr_create(s.data(), static_cast<int>(s.size())) : nullptr;
}

void step(reader &r)
{
    uint8_t op = r.u8();
    switch (op % 10) {
    case 0:
    case 1:
    case 2:
    case 3: {
        // The op byte also shapes the message: 0x20 is 32, so case 2, a method call on the
        // server's path sent from :1.9.
        bool signal = (op >> 4) == 0xF;
        const char *iface = ifaces[r.u8() % (sizeof ifaces / sizeof *ifaces)];
        const char *member = members[r.u8() % (sizeof members / sizeof *members)];
        const char *path = (op & 0x10) ? "/elsewhere" : "/com/quelvo/TBOX/OTA/Server";
        DBusMessage *m = signal ? dbus_message_new_signal(path, iface, member)
                                : dbus_message_new_method_call("com.quelvo.TBOX.OTA.Server", path,
                                                               iface, member);
        if (!m)
            return;
        // These messages never pass through a connection, which would number them, so the serial
        // is set here. It advances before the dispatch, so that count_reply accepts an immediate
        // answer.
        dbus_message_set_serial(m, serial++);
        dbus_message_set_sender(m, (op & 0x20) ? ":1.9" : ":1.7");
        append_args(m, r);
        dbus_server_dispatch(srv, m);
        dbus_message_unref(m);
        break;
    }
    case 4: {
        event_proc_ota_response e{};
        e.func_resp = r.u8() & 1;
        // The remainder keeps its sign, so the result runs from -5 to 1: -1 gives -3.
        e.result = static_cast<int>(r.u32()) % 4 - 2;
        e.resp_num = raw(r, 24);
        e.resp_data = raw(r, 64);
        event_post<EVENT_PROC_OTA_RSPONSE>(e);
        // The strings are freed as soon as the post returns, so a handler needing them later must
        // have its own copy.
        octstr_destroy(e.resp_num);
        octstr_destroy(e.resp_data);
        break;
    }
    case 5: {
        event_proc_hu_version_ret e{};
        e.result = static_cast<int>(r.u32());
        e.os = raw(r, 200);
        event_post<EVENT_PROC_HU_VERSION_RET>(e);
        octstr_destroy(e.os);
        break;
    }
    case 6: {
        uint8_t k = r.u8();
        int v = static_cast<int>(r.u32());
        if (k % 3 == 0) {
            event_proc_ota_cllink_result e{};
            e.result = v;
            event_post<EVENT_PROC_OTA_CLLINK_RESULT>(e);
        } else if (k % 3 == 1) {
            event_proc_ota_param_setresult e{};
            e.result = v;
            event_post<EVENT_PROC_OTA_PARAM_SETRESULT>(e);
        } else {
            event_proc_hu_ret e{};
            // One number feeds both fields: 0x25 gives index 5 and result 2, and a negative one
            // keeps its sign in the result.
            e.API_index = v & 0xF;
            e.result = v >> 4;
            event_post<EVENT_PROC_HU_RET>(e);
        }
        break;
    }
    case 7: {
        event_proc_can_data e{};
        e.data.chan = r.u8();
        e.data.id = r.u32();
        e.data.data = raw(r, 16);
        e.data.tv.tv_sec = r.u32();
        event_post<EVENT_PROC_CAN_DATA>(e);
        octstr_destroy(e.data.data);
        break;
    }
    case 8: {
        uint8_t k = r.u8();
        uint32_t v = r.u32();
        if (k % 4 == 0) {
            event_app_voltage e{};
            // Ranges from 0.0 to 39.9 in tenths: 125 becomes 12.5.
            e.power_voltage = (v % 400) / 10.0;
            event_post<EVENT_APP_VOLTAGE>(e);
        } else if (k % 4 == 1) {
            event_proc_vehicle_info e{};
            e.info_type = static_cast<OTA_vehicle_info_type>(v % 7);
            // The shift binds before the mask, so this takes bits 8 and 9: v = 0x0203 gives type 4
            // and state 2.
            e.state = static_cast<veh_property_status>(v >> 8 & 3);
            event_post<EVNET_PROC_VEHICLE_INFO>(e);
        } else if (k % 4 == 2) {
            event_app_sw e{};
            e.code = static_cast<int>(v % 3);
            e.val = static_cast<sw_val>(v >> 8 & 1);
            event_post<EVENT_APP_SW>(e);
        } else {
            event_notify_client_connect_ota e{};
            e.val = static_cast<uint8_t>(v % 4);
            event_post<EVENT_APP_NOTIFY_CLIENT_CONNECT_OTA>(e);
        }
        break;
    }
    default: {
        rtu_timer *t = &srv->reply_timer->tm;
        // The loop never runs, so the timer cannot expire by itself. It fires only while bit 0 of
        // its state is set, and is stopped first because libev also deactivates a one-shot timer
        // before its callback.
        if (std::atomic_ref<unsigned>(t->state).load() & 1u) {
            ev_timer_stop(t->ev_loop, &t->ev_peer);
            ev_invoke(t->ev_loop, &t->ev_peer, EV_TIMER);
        }
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!srv)
        setup();
    reader r{data, size};
    // At most 64 steps bound the time per input. A step begun on the last bytes still completes,
    // reading zeros.
    for (int i = 0; i < 64 && r.n > 0; i++)
        step(r);
    return 0;
}
