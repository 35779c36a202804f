// The OTA D-Bus server on libdbus-1.
//
// Safety of what libdbus is given: every string sent is checked UTF-8 and
// cut to 128 bytes (libdbus aborts the process on a bad one), arguments
// over 4095 bytes are refused before they are copied, the connection's exit
// on disconnect is off, and a closed connection is no longer watched.
// Only the current owner of the client's well-known name is answered: the
// owner is read at start and followed through NameOwnerChanged.
#include "local/ota_dbus/ota_dbus_server.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/config_manager.h"
#include "base/hashlist.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/sysexit.h"
#include "local/ota_dbus/ota_dbus_util.h"
#include "local/ota_dbus/self_update.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"

namespace {

const char SERVER_NAME[] = "com.quelvo.TBOX.OTA.Server";
const char OBJECT_PATH[] = "/com/quelvo/TBOX/OTA/Server";
const char CLIENT_NAME[] = "com.quelvo.TBOX.OTA.Client";
// Its presence alone counts, the content is not read: connect_bus then asks for SERVER_NAME with
// the process id appended, so process 1234 requests a name ending in Server1234.
const char PID_FILE[] = "/tmp/dbus-client.pid";
// The interface names are the keys of hl_interface, by which dispatch looks up a message's
// interface; connect_bus also builds one match rule from each.
const char IF_ENV[] = "com.quelvo.TBOX.OTA.Server.EnvAPI_1";
const char IF_PLATFORM[] = "com.quelvo.TBOX.OTA.Server.PlatformAPI_1";
const char IF_BUSMON[] = "com.quelvo.TBOX.OTA.Server.BusMonitoringAPI_1";
const char IF_VEHPROP[] = "com.quelvo.TBOX.OTA.Server.VehiclePropertyAPI_1";
const char IF_TP[] = "com.quelvo.TBOX.OTA.Server.TPAPI_1";
const char IF_HU[] = "com.quelvo.TBOX.OTA.Server.HUAPI_1";
const char IF_SELF[] = "com.quelvo.TBOX.OTA.Server.SelfUpdateAPI_1";
const char IF_LOCK[] = "com.quelvo.TBOX.OTA.Server.LockCANAPI_1";
const int REPLY_TIMEOUT_MS = 5000;

// These values index member_str, so both lists must keep the same order. A value inserted here
// without its text at the same place shifts the later names, and handlers would be registered
// under the wrong member.
enum member_table {
    M_notifyConnect, M_PlatformSignalChanged, M_PlatformInputStatusChanged,
    M_PropertyStatusChanged, M_MobileNetworkStatus, M_getVIN, M_getMobileNetworkStatus,
    M_getHWPartNumber, M_getSWPartNumber, M_getTcuSerialNumber, M_getIgnitionOffRdaTimeout,
    M_getOdometer, M_getID, M_getHWVersion, M_getFWVersion, M_getSWVersion, M_getManufacturer,
    M_getModel, M_getLanguage, M_getVehicleProperty, M_startCanRouter, M_stopCanRouter,
    M_checkCanPhysicalLink, M_createUdsOnCanLogicalLink, M_releaseUdsOnCanLogicalLink,
    M_setUdsOnCanLogicalLinkParameter, M_sendUdsOnCanRequest, M_sendUdsOnCanRequestFunc,
    M_configureUdsOnCanFirewall, M_resetUdsOnCanFirewall, M_getVersion, M_sendFile,
    M_startUpdate, M_updateRunning, M_updateFinished, M_readyForUpdate, M_display,
    M_displayListStart, M_displayListAdd, M_displayListShow, M_setdisplayvalue, M_readResponse,
    M_readOption, M_getVersions, M_startGeneration, M_generationFinished, M_startUpdate_tbox,
    M_getErrorCode, M_lockCan, M_unlockCan, MEMBER_MAX
};

// Sized by MEMBER_MAX: one text too many does not compile, one too few leaves a null pointer at
// the end.
const char *const member_str[MEMBER_MAX] = {
    "notifyConnect", "PlatformSignalChanged", "PlatformInputStatusChanged",
    "PropertyStatusChanged", "MobileNetworkStatus", "getVIN", "getMobileNetworkStatus",
    "getHWPartNumber", "getSWPartNumber", "getTcuSerialNumber", "getIgnitionOffRdaTimeout",
    "getOdometer", "getID", "getHWVersion", "getFWVersion", "getSWVersion", "getManufacturer",
    "getModel", "getLanguage", "getVehicleProperty", "startCanRouter", "stopCanRouter",
    "checkCanPhysicalLink", "createUdsOnCanLogicalLink", "releaseUdsOnCanLogicalLink",
    "setUdsOnCanLogicalLinkParameter", "sendUdsOnCanRequest", "sendUdsOnCanRequestFunc",
    "configureUdsOnCanFirewall", "resetUdsOnCanFirewall", "getVersion", "sendFile",
    "startUpdate", "updateRunning", "updateFinished", "readyForUpdate", "display",
    "displayListStart", "displayListAdd", "displayListShow", "setdisplayvalue", "readResponse",
    "readOption", "getVersions", "startGeneration", "generationFinished", "startUpdate_tbox",
    "getErrorCode", "lockCan", "unlockCan"};

// ------------------------------------------------------------ outgoing messages

enum arg_type { INT32 = 0, STRING = 1, DOUBLE = 2, BOOLEAN = 3, INVALID = 4 };

// One argument of an outgoing message; type says which of the other fields holds the value.
// INVALID marks a place without a usable value, for which append_args sends nothing.
struct s_arg {
    arg_type type;
    int32_t i;
    std::string s;
    double d;
    bool b;
};

// The name and arguments of an outgoing message, built by chained calls whose order is the order
// of the arguments on the wire. For a signal the name is the member sent; for a method return it
// serves the log alone, as the reply is tied to its call.
struct s_member {
    const char *name;
    std::vector<s_arg> l_args;

    s_member &i32(int32_t v)
    {
        l_args.push_back({INT32, v, {}, 0, false});
        return *this;
    }
    s_member &dbl(double v)
    {
        l_args.push_back({DOUBLE, 0, {}, v, false});
        return *this;
    }
    // absent, empty or not UTF-8: left out
    s_member &str(const char *v, size_t n)
    {
        // Stays INVALID unless the text passes dbus_text_prepare. The entry is pushed either way,
        // so positions in l_args hold (on_hu_version looks at l_args[0]) and the log shows an
        // empty pair of brackets.
        s_arg a{INVALID, 0, {}, 0, false};
        if (v && n > 0) {
            if (dbus_text_prepare(v, n, &a.s))
                a.type = STRING;
            else
                log_at(3, "A text of %zu bytes that is not UTF-8 is left out of %s.", n, name);
        }
        l_args.push_back(a);
        return *this;
    }
    s_member &str(const char *v) { return str(v, v ? strlen(v) : 0); }
    // Passes the octstr's own length rather than strlen's, so a NUL inside the value reaches
    // dbus_text_prepare instead of ending the text early.
    s_member &str(const octstr *v)
    {
        return v ? str(octstr_get_cstr(v), static_cast<size_t>(octstr_len(v))) : str(nullptr, 0);
    }
};

// Builds one log line from the same list that append_args sends: getOdometer with 12.5 gives "Dbus
// Server Send: Method[getOdometer], [12.500000], ".
void log_member(const char *kind, const s_member &m)
{
    std::string line = "Dbus Server Send: ";
    line += kind;
    line += "[";
    line += m.name;
    line += "], ";
    // 64 bytes hold any int32, but %f prints a very large double with all its digits, so there the
    // bound given to snprintf cuts the text.
    char buf[64];
    for (const s_arg &a : m.l_args) {
        switch (a.type) {
        case INT32:
            snprintf(buf, sizeof buf, "[%d], ", a.i);
            line += buf;
            break;
        case DOUBLE:
            snprintf(buf, sizeof buf, "[%f], ", a.d);
            line += buf;
            break;
        case BOOLEAN:
            snprintf(buf, sizeof buf, "[%d], ", a.b ? 1 : 0);
            line += buf;
            break;
        case STRING:
            line += "[" + a.s + "], ";
            break;
        default:
            line += "[], ";
        }
    }
    log_at(1, "%s", line.c_str());
}

// Writes the arguments in list order, each as the D-Bus type its tag names. An INVALID one adds
// nothing, so the receiver sees a shorter signature. libdbus copies each value while appending,
// hence pointers to locals are enough.
void append_args(DBusMessage *m, const s_member &sm)
{
    DBusMessageIter it;
    dbus_message_iter_init_append(m, &it);
    for (const s_arg &a : sm.l_args) {
        bool ok = true;
        switch (a.type) {
        case INT32:
            ok = dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &a.i);
            break;
        case DOUBLE:
            ok = dbus_message_iter_append_basic(&it, DBUS_TYPE_DOUBLE, &a.d);
            break;
        case BOOLEAN: {
            // libdbus reads a boolean through a 32-bit dbus_bool_t; given a pointer to a one-byte
            // bool it would read past it.
            dbus_bool_t b = a.b;
            ok = dbus_message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &b);
            break;
        }
        case STRING: {
            // For a string libdbus wants the address of the char pointer, not the pointer itself.
            const char *c = a.s.c_str();
            ok = dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &c);
            break;
        }
        default:
            break;
        }
        if (!ok)
            log_at(4, "Out of Memory\n");
    }
}

// Declared ahead because sending and receiving call each other: send_msg drains what libdbus has
// read, and the handlers that drain dispatches send replies.
void drain(proc_dbus_server *s);

// While set, outgoing messages go to this function instead of the connection, and signal builds
// its message even without a connection.
dbus_server_send_hook g_send_hook;

void bus_writable(int, void *arg);

// What the socket takes now, without waiting; the rest as it becomes
// writable. libdbus may read meanwhile: the caller takes what it read.
void push_out(proc_dbus_server *s)
{
    // A timeout of 0 makes this one pass of reading and writing that does not hold up the loop.
    dbus_connection_read_write(s->connection, 0);
    bool waiting = dbus_connection_has_messages_to_send(s->connection);
    // The watch exists only while bytes wait, since an idle socket is nearly always writable and
    // would wake the loop without end. write_armed keeps it from being registered twice; when
    // registering fails it stays 0 and the next push_out tries again.
    if (waiting && !s->write_armed && s->dbus_wfd >= 0) {
        s->write_armed = rtu_module_register_fd_write(s, s->dbus_wfd, bus_writable, s) == 0;
    } else if (!waiting && s->write_armed) {
        rtu_module_unregister_fd(s, s->dbus_wfd);
        s->write_armed = 0;
    }
    // An empty queue ends a stretch of drops: the count is logged once and starts from zero for
    // the next stretch.
    if (!waiting && s->send_dropped) {
        log_at(3, "Dbus Server: the bus reads again, %ld messages were dropped", s->send_dropped);
        s->send_dropped = 0;
    }
}

void bus_writable(int, void *arg)
{
    auto *s = static_cast<proc_dbus_server *>(arg);
    // On a closed connection the watch is taken off here, as an ended socket would go on waking
    // the loop.
    if (s->closed || !s->connection) {
        rtu_module_unregister_fd(s, s->dbus_wfd);
        s->write_armed = 0;
        return;
    }
    push_out(s);
    drain(s);
}

// Sends and releases m. libdbus reads while it writes, so what it read is
// taken from the queue afterwards (the descriptor may not wake again).
void send_msg(proc_dbus_server *s, DBusMessage *m)
{
    if (!m)
        return;
    if (g_send_hook)
        g_send_hook(m);
    else if (s->connection && !s->closed) {
        // The bound is needed because libdbus keeps queueing for a peer that does not read. Only
        // the first drop is logged; later ones are counted until push_out finds the queue empty.
        // The size is taken before m is added, so the queue can pass the limit by one message.
        long queued = dbus_connection_get_outgoing_size(s->connection);
        if (queued >= DBUS_OUTGOING_MAX) {
            if (s->send_dropped++ == 0)
                log_at(4, "Dbus Server: the bus does not read, %ld bytes wait: %s dropped",
                       queued, dbus_message_get_member(m) ? dbus_message_get_member(m) : "reply");
        } else if (!dbus_connection_send(s->connection, m, nullptr)) {
            log_at(4, "Out of Memory\n");
        }
        // Runs after a drop as well, since the queue shrinks only by writing it out.
        push_out(s);
    }
    // libdbus holds its own reference to a queued message, so this one is given up whether m was
    // queued, dropped or shown to the hook.
    dbus_message_unref(m);
    // Within a dispatch started by drain this returns at once, because draining is set; the outer
    // loop then takes the new messages.
    drain(s);
}

bool is_call(DBusMessage *msg)
{
    return dbus_message_get_type(msg) == DBUS_MESSAGE_TYPE_METHOD_CALL;
}

// Logs the answer, then builds a method return from msg, which supplies the caller's address and
// the call's serial. msg stays with the caller, while the new message goes to send_msg, which
// releases it.
void reply(proc_dbus_server *s, DBusMessage *msg, const s_member &sm)
{
    log_member("Method", sm);
    if (!is_call(msg))
        return;  // a signal gets no answer
    DBusMessage *r = dbus_message_new_method_return(msg);
    if (!r) {
        log_at(4, "Out of Memory\n");
        return;
    }
    append_args(r, sm);
    send_msg(s, r);
}

// Returns -1 in every case, so a handler can end with it as its return value. A signal gets no
// message, only that result.
int error_reply(proc_dbus_server *s, DBusMessage *msg)
{
    log_at(1, "dbus err reply.");
    if (!is_call(msg))
        return -1;
    DBusMessage *r = dbus_message_new_error(msg, DBUS_ERROR_INVALID_ARGS, "response failed.");
    if (r)
        send_msg(s, r);
    return -1;
}

// Sends a member from OBJECT_PATH on the given interface. With neither a hook nor an open
// connection it ends after the log line, so the event handlers may call it without asking whether
// there is a bus.
void signal(proc_dbus_server *s, const char *iface, const s_member &sm)
{
    log_member("Signal", sm);
    if (!g_send_hook && (!s->connection || s->closed))
        return;
    DBusMessage *m = dbus_message_new_signal(OBJECT_PATH, iface, sm.name);
    if (!m) {
        log_at(4, "Out of Memory\n");
        return;
    }
    append_args(m, sm);
    send_msg(s, m);
}

// ------------------------------------------------------------ reading arguments

bool sig_is(DBusMessage *msg, const char *sig)
{
    // The whole signature has to match, so a handler may afterwards read its basic arguments
    // without testing each type: "iiay" means two int32 and one byte array, no more and no less.
    const char *have = dbus_message_get_signature(msg);
    return have && strcmp(have, sig) == 0;
}

// The string at the iterator, at most DBUS_ARG_MAX bytes.
bool get_str(DBusMessageIter *it, const char **out)
{
    if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_STRING)
        return false;
    // The pointer leads into the message and lasts as long as the message does. For an over-long
    // string the result is false although *out is already set.
    dbus_message_iter_get_basic(it, out);
    return strlen(*out) <= static_cast<size_t>(DBUS_ARG_MAX);
}

// A fixed array at the iterator: its elements and their count.
template <typename T>
bool get_array(DBusMessageIter *it, int elem, const T **data, int *n, int max)
{
    if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(it) != elem)
        return false;
    DBusMessageIter sub;
    dbus_message_iter_recurse(it, &sub);
    // libdbus allows this for fixed-size elements only, which the types passed in this code,
    // UINT32 and BYTE, are. Nothing is copied: data points into the message, so callers copy what
    // has to outlive it.
    dbus_message_iter_get_fixed_array(&sub, data, n);
    return *n <= max;
}

// ------------------------------------------------------------ configuration getters

std::string key_value(const char *key, bool *present)
{
    // The octstr obtained here is released below, after its bytes were copied into the
    // std::string. An absent key and an empty value both give present = false.
    octstr *v = config_manager_get_value(octstr_imm(key));
    *present = v && octstr_len(v) > 0;
    std::string r = v ? std::string(octstr_get_cstr(v), static_cast<size_t>(octstr_len(v))) : "";
    octstr_destroy(v);
    return r;
}

// Answers with the key's value as one string. Without a value the reply carries no argument at
// all, so the caller sees an empty signature rather than an empty string.
int answer_key(proc_dbus_server *s, DBusMessage *msg, int member, const char *key)
{
    bool present;
    std::string v = key_value(key, &present);
    s_member m{member_str[member], {}};
    if (present)
        m.str(v.data(), v.size());
    reply(s, msg, m);
    return 0;
}

int h_getVIN(proc_dbus_server *s, DBusMessage *msg)
{
    bool present;
    std::string v = key_value("vin", &present);
    // A wrong length is logged, not refused: a value of 16 characters is still sent as it is, and
    // an absent one gives a reply without arguments.
    if (!present || v.size() != 17)
        log_at(4, "DBus Get Failed VIN: Len = %d", static_cast<int>(v.size()));
    s_member m{member_str[M_getVIN], {}};
    if (present)
        m.str(v.data(), v.size());
    reply(s, msg, m);
    return 0;
}

// The getters that answer one configuration key.
struct key_getter {
    int member;
    const char *key;
};

// Three members share the key "sn", so h_key searches by member, not by key. A member registered
// with h_key needs a row here.
constexpr key_getter key_getters[] = {
    {M_getID, "modem.imsi"},
    {M_getHWVersion, "HardwareVersionNumber"},
    {M_getFWVersion, "SoftwareVersionNumber"},
    {M_getModel, "OEMPartNumber"},
    {M_getHWPartNumber, "sn"},
    {M_getSWPartNumber, "sn"},
    {M_getTcuSerialNumber, "sn"},
    {M_getIgnitionOffRdaTimeout, "powermode.wait_minutes"},
};

template <int M>
int h_key(proc_dbus_server *s, DBusMessage *msg)
{
    // A separate handler is made for each member value, because the handler signature has no place
    // for a member id. Without a row the result is -1 and no reply is sent.
    for (const key_getter &g : key_getters)
        if (g.member == M)
            return answer_key(s, msg, M, g.key);
    return -1;
}

int h_getSWVersion(proc_dbus_server *s, DBusMessage *msg)
{
    char buf[256];
    dbus_server_software_version(buf, sizeof buf);
    reply(s, msg, s_member{member_str[M_getSWVersion], {}}.str(buf));
    return 0;
}

int h_getManufacturer(proc_dbus_server *s, DBusMessage *msg)
{
    reply(s, msg, s_member{member_str[M_getManufacturer], {}}.str("QUELVO"));
    return 0;
}

int h_getLanguage(proc_dbus_server *s, DBusMessage *msg)
{
    reply(s, msg, s_member{member_str[M_getLanguage], {}}.str("en"));
    return 0;
}

int h_getOdometer(proc_dbus_server *s, DBusMessage *msg)
{
    // The last distance stored by on_vehicle_info, sent as a D-Bus double.
    reply(s, msg, s_member{member_str[M_getOdometer], {}}.dbl(s->veh_info.odometer));
    return 0;
}

int h_getMobileNetworkStatus(proc_dbus_server *s, DBusMessage *msg)
{
    // Goes out as the text "1" or "0", the same form on_modem_st puts in its signal.
    reply(s, msg, s_member{member_str[M_getMobileNetworkStatus], {}}.str(s->online2 >= 1 ? "1" : "0"));
    return 0;
}

// Signals that only a client would send: they reach no state here.
int h_ignore(proc_dbus_server *, DBusMessage *)
{
    return 0;
}

// ------------------------------------------------------------ vehicle properties

struct s_veh_property_status {
    const char *name;
    int (*get_status)(const proc_dbus_server *s);
};

// Pairs each property name a client may ask for with a read of its current state; the null name
// ends the search loop. The names have to equal those that property_changed and on_voltage put in
// their signals, or a client could not match the two.
const s_veh_property_status property_info[] = {
    {"EXTERNAL_TESTER_PRESENT", [](const proc_dbus_server *s) { return s->veh_info.ext_tester_present_st; }},
    {"IGNITION_ON", [](const proc_dbus_server *s) { return s->veh_info.ign_on_st; }},
    {"TRANSMISSION_NEUTRAL", [](const proc_dbus_server *s) { return s->veh_info.neutral_st; }},
    {"PARKING_BRAKE_SET", [](const proc_dbus_server *s) { return s->veh_info.park_brake_set_st; }},
    {"VEHICLE_MOVING", [](const proc_dbus_server *s) { return s->veh_info.veh_moving_st; }},
    {"ENGINE_RUNNING", [](const proc_dbus_server *s) { return s->veh_info.eng_running_st; }},
    {"BATTERY_SAFE_FOR_FLASH", [](const proc_dbus_server *s) { return s->veh_info.bat_safe_st; }},
    {nullptr, nullptr},
};

int h_getVehicleProperty(proc_dbus_server *s, DBusMessage *msg)
{
    DBusMessageIter it;
    const char *name = nullptr;
    if (!dbus_message_iter_init(msg, &it) || !get_str(&it, &name)) {
        log_at(3, "No vehicle_Property args !");
        return -1;
    }
    // Stays in place when no table name matches, so an unknown property still gets a reply.
    int st = PRO_UNSUPPORTED;
    for (const s_veh_property_status *p = property_info; p->name; p++)
        if (strcmp(p->name, name) == 0)
            st = p->get_status(s);
    reply(s, msg, s_member{member_str[M_getVehicleProperty], {}}.i32(st));
    return 0;
}

// Stores and signals a state only when it differs from the stored one. The new value is stored
// before the signal goes out, since sending can dispatch a waiting getVehicleProperty that reads
// the same field.
void property_changed(proc_dbus_server *s, int *field, int value, const char *name)
{
    if (*field == value)
        return;
    *field = value;
    signal(s, IF_VEHPROP, s_member{member_str[M_PropertyStatusChanged], {}}.str(name).i32(value));
}

// ------------------------------------------------------------ bus monitor

// Bounds the descriptors a client can make the server hold.
constexpr int BUS_MONITOR_MAX_FIFOS = 8;

// Search key and result handed through hashlist_iter: device and inode number together identify
// one file on the system.
struct fifo_match {
    dev_t dev;
    ino_t ino;
    fifo_file *found;
};

int match_fifo(void *data, void *arg)
{
    auto *f = static_cast<fifo_file *>(data);
    auto *m = static_cast<fifo_match *>(arg);
    struct stat st;
    // The first match stands. fstat asks the open descriptor, not the stored path, so the
    // comparison holds even if the path was renamed or removed since.
    if (!m->found && f->fd >= 0 && fstat(f->fd, &st) == 0 && st.st_dev == m->dev &&
        st.st_ino == m->ino)
        m->found = f;
    return 0;
}

// The open FIFO that is the same file as st, whatever its path's spelling.
fifo_file *find_fifo(proc_dbus_server *s, const struct stat &st)
{
    fifo_match m{st.st_dev, st.st_ino, nullptr};
    hashlist_iter(s->can_router_list, match_fifo, &m);
    return m.found;
}

// Opens a FIFO for writing and puts it in can_router_list, from which on_can_data feeds it. The
// tests run in this order: same path, FIFO type, same file, count limit. The answer is 0 when the
// FIFO is served, also when it already was, and -1 otherwise.
int h_startCanRouter(proc_dbus_server *s, DBusMessage *msg)
{
    s_member m{member_str[M_startCanRouter], {}};
    DBusMessageIter it;
    const char *path = nullptr;
    if (!sig_is(msg, "s") || !dbus_message_iter_init(msg, &it) || !get_str(&it, &path) ||
        !*path) {
        log_at(4, "BusMonitor Arg Type Err.");
        reply(s, msg, m.i32(-1));
        return -1;
    }
    size_t len = strlen(path);
    auto *known = static_cast<fifo_file *>(hashlist_find_string(s->can_router_list, path));
    if (known) {
        // one descriptor per FIFO: a second would get every frame twice
        reply(s, msg, m.i32(0));
        return 0;
    }
    struct stat st;
    struct stat fst;
    // only a FIFO: opening a device can act (a watchdog starts counting)
    int fd = -1;
    // A length below the array's size leaves room for the NUL that memcpy takes along further
    // down.
    if (len < sizeof(fifo_file::file_path) && stat(path, &st) == 0 && S_ISFIFO(st.st_mode)) {
        // Non-blocking matters twice: a plain open for writing would wait for a reader, and a full
        // pipe would later stall write_fifo and with it the loop. Without a reader this open fails
        // with ENXIO, so the client has to open its reading end before the call.
        fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // The path may name another file by the time it is opened, so the type is tested again on
        // the descriptor. This also fills fst, which find_fifo compares next.
        if (fd >= 0 && (fstat(fd, &fst) != 0 || !S_ISFIFO(fst.st_mode))) {
            close(fd);
            fd = -1;
        }
    }
    // another spelling of an open FIFO ("/tmp//f") is that FIFO: the
    // descriptor it already has serves
    if (fd >= 0 && find_fifo(s, fst)) {
        close(fd);
        reply(s, msg, m.i32(0));
        return 0;
    }
    // Tested after both duplicate checks, so a FIFO that is already open is still answered 0 when
    // all 8 places are taken.
    if (fd >= 0 && hashlist_size(s->can_router_list) >= BUS_MONITOR_MAX_FIFOS) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        log_at(4, "Open fifo[%s] failed", path);
        reply(s, msg, m.i32(-1));
        return -1;
    }
    log_at(1, "Open fifo[%s] success, fd[%d]", path, fd);
    // The record owns the descriptor and holds the path that serves as its list key.
    // h_stopCanRouter therefore takes it out of the list before closing and freeing it.
    auto *f = static_cast<fifo_file *>(sysbuf_getz(sizeof(fifo_file)));
    f->fd = fd;
    memcpy(f->file_path, path, len + 1);
    hashlist_add_string(s->can_router_list, f, f->file_path);
    log_at(1, "can_router_list size [%d]", hashlist_size(s->can_router_list));
    reply(s, msg, m.i32(0));
    return 0;
}

int h_stopCanRouter(proc_dbus_server *s, DBusMessage *msg)
{
    DBusMessageIter it;
    const char *path = nullptr;
    if (!sig_is(msg, "s") || !dbus_message_iter_init(msg, &it) || !get_str(&it, &path))
        return error_reply(s, msg);
    int r = -1;
    // Removal by the exact starting path does not touch the file system, so it works even after
    // the FIFO was deleted; the search below needs the file to exist still.
    auto *f = static_cast<fifo_file *>(hashlist_remove_string(s->can_router_list, path));
    struct stat st;
    if (!f && stat(path, &st) == 0 && S_ISFIFO(st.st_mode)) {
        // started under another spelling of the same FIFO
        f = find_fifo(s, st);
        if (f)
            hashlist_remove_string(s->can_router_list, f->file_path);
    }
    if (f) {
        // The record is out of the list by now, so no later frame is written to the closed
        // descriptor.
        close(f->fd);
        sysbuf_put(f);
        r = 0;
    } else {
        log_at(3, "busMonitor FIFO not exist.");
    }
    log_at(1, "busMonitor stop FIFO result => %d", r);
    reply(s, msg, s_member{member_str[M_stopCanRouter], {}}.i32(r));
    return r;
}

struct frame_pass {
    const uint8_t *rec;
};

int write_fifo(void *data, void *arg)
{
    auto *f = static_cast<fifo_file *>(data);
    auto *fp = static_cast<frame_pass *>(arg);
    if (f->fd < 0) {
        log_at(4, "Invalid busMonitor FIFO fd.");
        return 0;
    }
    // A failed write, such as EAGAIN on a full pipe, is logged and the frame is lost for this
    // reader. Nothing is retried or buffered, so a slow reader does not delay the loop.
    ssize_t n = write(f->fd, fp->rec, BUS_MONITOR_FRAME_SIZE);
    if (n != static_cast<ssize_t>(BUS_MONITOR_FRAME_SIZE))
        log_at(4, "Write busMonitor FIFO failed, errno [%d], ret [%d]!", errno, static_cast<int>(n));
    // a reader gone misses its frames alone: the others go on
    return 0;
}

void on_can_data(event *e, proc *p)
{
    auto *s = static_cast<proc_dbus_server *>(p);
    auto *cd = reinterpret_cast<event_proc_can_data *>(e);
    // Leaves before the conversion when nobody listens. Otherwise the frame is converted once and
    // the same bytes go to each FIFO.
    if (hashlist_size(s->can_router_list) == 0)
        return;
    uint8_t rec[BUS_MONITOR_FRAME_SIZE];
    bus_monitor_frame(&cd->data, rec);
    frame_pass fp{rec};
    hashlist_iter(s->can_router_list, write_fifo, &fp);
}

// ------------------------------------------------------------ TPAPI_1

int h_checkCanPhysicalLink(proc_dbus_server *s, DBusMessage *msg)
{
    DBusMessageIter it;
    const uint32_t *v = nullptr;
    int n = 0;
    int r = -1;
    // Exactly five numbers give 0, another count or type gives -1. The 64 is only the upper bound
    // for get_array; n == 5 decides.
    if (sig_is(msg, "au") && dbus_message_iter_init(msg, &it) &&
        get_array(&it, DBUS_TYPE_UINT32, &v, &n, 64) && n == 5) {
        for (int i = 0; i < n; i++)
            log_at(1, "==> phys_link param [%d]", static_cast<int>(v[i]));
        r = 0;
    } else {
        log_at(3, "can_phys_link_param invalid.");
    }
    reply(s, msg, s_member{member_str[M_checkCanPhysicalLink], {}}.i32(r));
    return r;
}

// The method return kept for the answer event; none (error reply given) on failure.
DBusMessage *keep_reply(proc_dbus_server *s, DBusMessage *msg, const char *fail_text)
{
    // A signal has no reply to keep, so it is turned down like a failed allocation, and callers
    // then post no request event. On success the caller owns the message and stores it in its slot
    // until it is sent.
    DBusMessage *r = is_call(msg) ? dbus_message_new_method_return(msg) : nullptr;
    if (!r) {
        log_at(4, "%s", fail_text);
        error_reply(s, msg);
    }
    return r;
}

// Takes an interface id, 12 ISO 15765-3 values and 20 ISO 15765-2 values, posts them as an event
// and keeps the reply in cllink_reply. on_cllink_result later answers with the link handle, or
// reply_timer_cb with -1.
int h_createUdsOnCanLogicalLink(proc_dbus_server *s, DBusMessage *msg)
{
    // One slot means one request at a time: a second would overwrite the reply the first caller
    // still waits for.
    if (s->cllink_reply) {
        log_at(3, "the last request of cllink has not response .");
        return error_reply(s, msg);
    }
    DBusMessageIter it;
    uint32_t id = 0;
    const uint32_t *a3 = nullptr, *a2 = nullptr;
    int n3 = 0, n2 = 0;
    if (!sig_is(msg, "uauau") || !dbus_message_iter_init(msg, &it)) {
        log_at(4, "cllink msg arg error.");
        return error_reply(s, msg);
    }
    dbus_message_iter_get_basic(&it, &id);
    log_at(1, "==> interface_id [%d]", static_cast<int>(id));
    dbus_message_iter_next(&it);
    // The loop below reads a3 at the fixed indices 0 to 11, so a count other than 12 must be
    // refused here; the 20 values that follow are held to their count in the same way.
    if (!get_array(&it, DBUS_TYPE_UINT32, &a3, &n3, 12) || n3 != 12) {
        log_at(4, "cllink msg arg (ISO-15765-3) error.");
        return error_reply(s, msg);
    }
    dbus_message_iter_next(&it);
    if (!get_array(&it, DBUS_TYPE_UINT32, &a2, &n2, 20) || n2 != 20) {
        log_at(4, "cllink msg arg (ISO-15765-2) error.");
        return error_reply(s, msg);
    }
    event_proc_ota_create_logical_link ev{};
    ev.interface_id = id;
    for (int i = 0; i < 12; i++) {
        ev.iso_15765_3[i] = a3[i];
        log_at(1, "==> ISO_15765_3 param [%d]", static_cast<int>(a3[i]));
    }
    for (int i = 0; i < 20; i++) {
        ev.iso_15765_2[i] = a2[i];
        log_at(1, "==> ISO_15765_2 param [%d]", static_cast<int>(a2[i]));
    }
    // Made after the argument checks and before the event: if no reply can be kept, no link is
    // created that nobody would be told about.
    DBusMessage *r = keep_reply(s, msg, "create reply failed.");
    if (!r)
        return -1;
    s->cllink_reply = r;
    s->type = TP_CREATE_LOGICAL_LINK_REPLY;
    proc_event_post<EVENT_PROC_OTA_CREATE_LOGICAL_LINK>(s, ev);
    return 0;
}

int h_releaseUdsOnCanLogicalLink(proc_dbus_server *s, DBusMessage *msg)
{
    DBusMessageIter it;
    int32_t h = 0;
    int r = -1;
    if (sig_is(msg, "i") && dbus_message_iter_init(msg, &it)) {
        dbus_message_iter_get_basic(&it, &h);
        // Taking the handle out of ota_links is also the test: only one that on_cllink_result
        // stored, and that was not released before, is passed on. Handles start at 1, as only
        // positive results are stored there. The client is answered at once, without waiting for
        // the release itself.
        if (h >= 1 && hashlist_remove_int(s->ota_links, h)) {
            event_proc_ota_release_logical_link ev{};
            ev.release_handle = h;
            proc_event_post<EVENT_PROC_OTA_RELEASE_LOGICAL_LINK>(s, ev);
            r = 0;
        } else {
            log_at(3, "release llink handle invalid.");
        }
    } else {
        log_at(3, "release llink handle invalid.");
    }
    reply(s, msg, s_member{member_str[M_releaseUdsOnCanLogicalLink], {}}.i32(r));
    return r;
}

// Takes a link handle with a parameter's name and value, keeps the reply in setparam_reply and
// passes the three on as an event; on_param_result or the timer gives the answer. A call made
// while one is pending gets the error reply.
int h_setUdsOnCanLogicalLinkParameter(proc_dbus_server *s, DBusMessage *msg)
{
    if (s->setparam_reply) {
        log_at(3, "the last setparam has not respond.");
        return error_reply(s, msg);
    }
    DBusMessageIter it;
    int32_t h = 0;
    const char *name = nullptr, *value = nullptr;
    if (!sig_is(msg, "iss") || !dbus_message_iter_init(msg, &it)) {
        log_at(4, "parse msg arg error.");
        return error_reply(s, msg);
    }
    dbus_message_iter_get_basic(&it, &h);
    dbus_message_iter_next(&it);
    bool ok = get_str(&it, &name);
    dbus_message_iter_next(&it);
    ok = ok && get_str(&it, &value);
    if (!ok) {
        log_at(4, "parse msg arg error.");
        return error_reply(s, msg);
    }
    DBusMessage *r = keep_reply(s, msg, "create setparam_reply failed.");
    if (!r)
        return -1;
    s->setparam_reply = r;
    s->type = TP_SET_LOGICAL_LINK_PARAM_REPLY;
    event_proc_ota_setllparam ev{};
    ev.lg_handler = h;
    // Both octstr are copies made from the message's text; this function releases them after the
    // post.
    ev.param_name = octstr_create(name, static_cast<int>(strlen(name)));
    ev.param_value = octstr_create(value, static_cast<int>(strlen(value)));
    proc_event_post<EVENT_PROC_OTA_SETLLPARAM>(s, ev);
    octstr_destroy(ev.param_name);
    octstr_destroy(ev.param_value);
    return 0;
}

// Serves both request members: keeps the reply in requ_reply and posts the bytes as an event. func
// tells the two apart and is also stored in func_requ, because on_ota_response lays out the reply
// by it.
int send_request(proc_dbus_server *s, DBusMessage *msg, int func)
{
    if (s->requ_reply) {
        log_at(3, "the last request has not respond.");
        return error_reply(s, msg);
    }
    DBusMessageIter it;
    int32_t h = 0, sprs = 0;
    const uint8_t *data = nullptr;
    int n = 0;
    if (!sig_is(msg, "iiay") || !dbus_message_iter_init(msg, &it)) {
        log_at(4, "request arg TYPE error.");
        return error_reply(s, msg);
    }
    dbus_message_iter_get_basic(&it, &h);
    dbus_message_iter_next(&it);
    dbus_message_iter_get_basic(&it, &sprs);
    dbus_message_iter_next(&it);
    // An empty array passes with n = 0. data points into msg and is copied into an octstr for the
    // event.
    if (!get_array(&it, DBUS_TYPE_BYTE, &data, &n, DBUS_ARG_MAX)) {
        log_at(4, "ota_uds request [data] error.");
        return error_reply(s, msg);
    }
    log_at(1, "requst data dump :");
    log_at(1, "==> send request handle [%08x]", static_cast<unsigned>(h));
    log_at(1, "==> send request sprs? [%d]", sprs);
    log_at(1, "==> send request func? [%d]", func);
    DBusMessage *r = keep_reply(s, msg, "create reply failed.");
    if (!r)
        return -1;
    // This is not one of the timed kinds, so type stays as it is and reply_timer_cb does not touch
    // the slot; on_ota_response answers it.
    s->requ_reply = r;
    s->func_requ = static_cast<uint32_t>(func);
    event_proc_ota_request ev{};
    ev.func_requ = func;
    ev.handle = h;
    ev.suprs = sprs;
    ev.requ_data = octstr_create(data, n);
    log_at(1, "==> send request success.");
    proc_event_post<EVENT_PROC_OTA_REQUEST>(s, ev);
    octstr_destroy(ev.requ_data);
    return 0;
}

int h_sendUdsOnCanRequest(proc_dbus_server *s, DBusMessage *msg)
{
    return send_request(s, msg, 0);
}

int h_sendUdsOnCanRequestFunc(proc_dbus_server *s, DBusMessage *msg)
{
    return send_request(s, msg, 1);
}

// Both firewall members get the error reply, whatever their arguments.
int h_firewall(proc_dbus_server *s, DBusMessage *msg)
{
    return error_reply(s, msg);
}

// ------------------------------------------------------------ HUAPI_1

struct hu_method {
    int member;
    int api_index;
    const char *sig;   // u index, s text, u value in the order the member takes them
};

// the number of the last display call with index 19
int update_num;

// One row for each head-unit member: hu_call checks the call against sig and takes the event's
// API_index from here, and on_hu_ret goes back from the index to the member's name. Index 1,
// getVersion, is the one with a reply slot of its own.
const hu_method hu_methods[] = {
    {M_getVersion, 1, ""},        {M_sendFile, 2, "s"},           {M_readyForUpdate, 3, ""},
    {M_startUpdate, 4, ""},       {M_updateRunning, 5, ""},       {M_updateFinished, 6, ""},
    {M_display, 7, "us"},         {M_displayListStart, 8, "u"},   {M_displayListAdd, 9, "usu"},
    {M_displayListShow, 10, "u"}, {M_setdisplayvalue, 11, "uu"},  {M_readResponse, 12, ""},
    {M_readOption, 13, ""},
};

// Turns a head-unit call into one EVENT_PROC_HU_CTRL. The first number becomes index, the second
// value, the text os: displayListAdd with 3, "BCM" and 50 posts index 3, os "BCM" and value 50.
int hu_call(proc_dbus_server *s, DBusMessage *msg, const hu_method &hm)
{
    bool version = hm.api_index == 1;
    // getVersion is held up by its own slot alone; the other twelve members share hucommon_reply
    // and so run one at a time.
    if (version ? s->huversion_reply : s->hucommon_reply) {
        log_at(3, "the last request has not respond.");
        return error_reply(s, msg);
    }
    if (!sig_is(msg, hm.sig)) {
        log_at(4, "unmarshal msg failed!\n");
        return error_reply(s, msg);
    }
    event_proc_hu_ctrl ev{};
    ev.API_index = hm.api_index;
    const char *text = nullptr;
    DBusMessageIter it;
    if (hm.sig[0] && dbus_message_iter_init(msg, &it)) {
        int uints = 0;
        // sig_is has matched the message already, so sig keeps step with the iterator and each u
        // is known to be a uint32. Only the length of a text can still fail.
        for (const char *c = hm.sig; *c; c++, dbus_message_iter_next(&it)) {
            if (*c == 's') {
                if (!get_str(&it, &text)) {
                    log_at(4, "numchars error arg type.");
                    return error_reply(s, msg);
                }
            } else {
                uint32_t u;
                dbus_message_iter_get_basic(&it, &u);
                if (uints++ == 0)
                    ev.index = static_cast<int>(u);
                else
                    ev.value = static_cast<int>(u);
            }
        }
    }
    DBusMessage *r = keep_reply(s, msg, "create reply failed.");
    if (!r)
        return -1;
    // A display call may also yield an EVENT_PROC_OTA_REPORT: display_report_step works from index
    // and text, and a negative status means there is nothing to report. It comes after keep_reply,
    // so a refused call leaves update_num alone.
    if (hm.member == M_display) {
        int num = 0;
        int status = display_report_step(&update_num, static_cast<unsigned>(ev.index), text, &num);
        if (status >= 0) {
            event_proc_ota_report rep{};
            rep.id = 9;
            rep.status = status;
            rep.num = num;
            proc_event_post<EVENT_PROC_OTA_REPORT>(s, rep);
        }
    }
    if (version) {
        s->huversion_reply = r;
        s->type = HU_GET_VERSION_REPLY;
    } else {
        s->hucommon_reply = r;
        s->type = HU_CONMMON_REPLY;
    }
    if (text)
        ev.os = octstr_create(text, static_cast<int>(strlen(text)));
    proc_event_post<EVENT_PROC_HU_CTRL>(s, ev);
    octstr_destroy(ev.os);
    return 0;
}

template <int M>
int h_hu(proc_dbus_server *s, DBusMessage *msg)
{
    // Finds the member's row for hu_call. A member registered with this handler but lacking a row
    // would get -1 and no reply.
    for (const hu_method &hm : hu_methods)
        if (hm.member == M)
            return hu_call(s, msg, hm);
    return -1;
}

// ------------------------------------------------------------ SelfUpdateAPI_1

int h_getVersions(proc_dbus_server *s, DBusMessage *msg)
{
    if (!sig_is(msg, ""))
        return error_reply(s, msg);
    std::string text;
    int r = selfupdate_get_versions(&text);
    // str leaves out an empty text, so when no versions text was produced the fixed last string
    // follows the number directly.
    reply(s, msg, s_member{member_str[M_getVersions], {}}.i32(r).str(text.c_str()).str("V000"));
    return r;
}

// The one string argument of a member: none, empty or too long gets the
// error reply.
const char *path_arg(DBusMessage *msg)
{
    DBusMessageIter it;
    const char *path = nullptr;
    if (!sig_is(msg, "s") || !dbus_message_iter_init(msg, &it) || !get_str(&it, &path) ||
        !path || !*path)
        return nullptr;
    return path;
}

// SELFUPDATE_ERROR_REPLY is a marker, not a result for the client: it selects the D-Bus error.
// Other values go out as a number, to which startGeneration adds the package text unless that is
// empty.
void answer_self(proc_dbus_server *s, DBusMessage *msg, int member, int r, const char *pkg)
{
    if (r == SELFUPDATE_ERROR_REPLY) {
        error_reply(s, msg);
        return;
    }
    s_member m{member_str[member], {}};
    m.i32(r);
    if (member == M_startGeneration)
        m.str(pkg);
    reply(s, msg, m);
}

// The answer of a start whose work ran off the loop, given once its outcome
// is applied. A caller that is no longer the client (it has left the bus or
// given up the name meanwhile) gets none: nothing is sent to a gone name.
void answer_start(proc_dbus_server *s, void *call, int r, const char *pkg)
{
    auto *msg = static_cast<DBusMessage *>(call);
    const char *sender = dbus_message_get_sender(msg);
    const char *name = dbus_message_get_member(msg);
    // The member is read back from the kept call, since the callback is not told which start it
    // ends. h_self passes this function for two members only, so what is not startGeneration is
    // startUpdate_tbox.
    int member = name && strcmp(name, member_str[M_startGeneration]) == 0 ? M_startGeneration
                                                                         : M_startUpdate_tbox;
    // client_owner holds the unique name the bus gave the client's connection, such as :1.42. A
    // client that restarted meanwhile has a new one and is not taken for the earlier caller.
    if (!sender || strcmp(sender, s->client_owner) != 0)
        log_at(3, "The caller of %s [%s] is no longer the client: its answer %d is not sent.",
               member_str[member], sender ? sender : "", r);
    else
        answer_self(s, msg, member, r, pkg);
    // Gives up the reference h_self took, whether or not an answer went out.
    dbus_message_unref(msg);
}

template <int M>
int h_self(proc_dbus_server *s, DBusMessage *msg)
{
    const char *path = path_arg(msg);
    if (!path)
        return error_reply(s, msg);
    int r = SELFUPDATE_ERROR_REPLY;
    // M is fixed for each handler, so one branch applies. The default branch is getErrorCode:
    // another member registered with h_self needs its own case, or it would be answered as an
    // error code query.
    switch (M) {
    case M_startGeneration:
    case M_startUpdate_tbox:
        // kept until the work's end answers it (answer_start releases it)
        dbus_message_ref(msg);
        // The reference is taken before the start, so answer_start has a message to release
        // whenever it is called. On SELFUPDATE_DEFERRED it belongs to answer_start; with another
        // result it is given back here and the answer goes out at once.
        r = M == M_startGeneration ? selfupdate_start_generation(s, path, answer_start, msg)
                                   : selfupdate_start_update(s, path, answer_start, msg);
        if (r == SELFUPDATE_DEFERRED)
            return 0;
        dbus_message_unref(msg);
        break;
    case M_generationFinished:
        r = selfupdate_generation_finished(s, path);
        break;
    default:
        r = selfupdate_get_error_code(s, path);
        break;
    }
    // No package text is known at this point, so an immediate startGeneration answer carries the
    // number alone.
    answer_self(s, msg, M, r, "");
    return r == SELFUPDATE_ERROR_REPLY ? -1 : r;
}

// ------------------------------------------------------------ LockCANAPI_1

int lock_can(proc_dbus_server *s, DBusMessage *msg, int ops)
{
    if (!sig_is(msg, ""))
        return error_reply(s, msg);
    // The reply is made first: without one, because msg is a signal or memory is out, the CAN
    // control event is not posted.
    DBusMessage *r = is_call(msg) ? dbus_message_new_method_return(msg) : nullptr;
    if (!r)
        return error_reply(s, msg);
    log_at(2, "ota request control DCAN. %d", ops);
    s_member m{member_str[ops ? M_lockCan : M_unlockCan], {}};
    // 0 tells the client that the request was passed on, not that it was carried out; no result is
    // awaited.
    m.i32(0);
    log_member("Method", m);
    append_args(r, m);
    event_proc_ota_diag_can_ctl ev{};
    ev.ctl_ops = ops;
    proc_event_post<EVENT_PROC_OTA_DCANCTL>(s, ev);
    send_msg(s, r);
    return 0;
}

int h_lockCan(proc_dbus_server *s, DBusMessage *msg)
{
    return lock_can(s, msg, 1);
}

int h_unlockCan(proc_dbus_server *s, DBusMessage *msg)
{
    return lock_can(s, msg, 0);
}

// ------------------------------------------------------------ interfaces

struct s_member_func {
    int id;
    dbus_member_func func;
};

struct interface_info {
    const char *name;
    // An id of -1 follows the last used row, which leaves room for 14 members; IF_HU has 13.
    s_member_func members[15];
};

// Maps each interface to its members and their handlers; the null name at the end stops the loops.
// A member may stand under two interfaces, as getVIN does, since each interface gets its own hash
// list.
const interface_info interfaces[] = {
    {IF_ENV,
     {{M_getVIN, h_getVIN}, {M_getID, h_key<M_getID>}, {M_getHWVersion, h_key<M_getHWVersion>},
      {M_getFWVersion, h_key<M_getFWVersion>}, {M_getSWVersion, h_getSWVersion},
      {M_getManufacturer, h_getManufacturer}, {M_getModel, h_key<M_getModel>},
      {M_getLanguage, h_getLanguage}, {M_notifyConnect, h_ignore}, {-1, nullptr}}},
    {IF_PLATFORM,
     {{M_getVIN, h_getVIN}, {M_getOdometer, h_getOdometer},
      {M_getHWPartNumber, h_key<M_getHWPartNumber>}, {M_getSWPartNumber, h_key<M_getSWPartNumber>},
      {M_getTcuSerialNumber, h_key<M_getTcuSerialNumber>},
      {M_getIgnitionOffRdaTimeout, h_key<M_getIgnitionOffRdaTimeout>},
      {M_getMobileNetworkStatus, h_getMobileNetworkStatus},
      {M_PlatformSignalChanged, h_ignore}, {-1, nullptr}}},
    {IF_BUSMON, {{M_startCanRouter, h_startCanRouter}, {M_stopCanRouter, h_stopCanRouter}, {-1, nullptr}}},
    {IF_VEHPROP,
     {{M_getVehicleProperty, h_getVehicleProperty}, {M_PropertyStatusChanged, h_ignore}, {-1, nullptr}}},
    {IF_TP,
     {{M_checkCanPhysicalLink, h_checkCanPhysicalLink},
      {M_createUdsOnCanLogicalLink, h_createUdsOnCanLogicalLink},
      {M_releaseUdsOnCanLogicalLink, h_releaseUdsOnCanLogicalLink},
      {M_setUdsOnCanLogicalLinkParameter, h_setUdsOnCanLogicalLinkParameter},
      {M_sendUdsOnCanRequest, h_sendUdsOnCanRequest},
      {M_sendUdsOnCanRequestFunc, h_sendUdsOnCanRequestFunc},
      {M_configureUdsOnCanFirewall, h_firewall},
      {M_resetUdsOnCanFirewall, h_firewall},
      {-1, nullptr}}},
    {IF_HU,
     {{M_getVersion, h_hu<M_getVersion>}, {M_sendFile, h_hu<M_sendFile>},
      {M_readyForUpdate, h_hu<M_readyForUpdate>}, {M_startUpdate, h_hu<M_startUpdate>},
      {M_updateRunning, h_hu<M_updateRunning>}, {M_updateFinished, h_hu<M_updateFinished>},
      {M_display, h_hu<M_display>}, {M_displayListStart, h_hu<M_displayListStart>},
      {M_displayListAdd, h_hu<M_displayListAdd>}, {M_displayListShow, h_hu<M_displayListShow>},
      {M_setdisplayvalue, h_hu<M_setdisplayvalue>}, {M_readResponse, h_hu<M_readResponse>},
      {M_readOption, h_hu<M_readOption>}, {-1, nullptr}}},
    {IF_SELF,
     {{M_getVersions, h_getVersions}, {M_startGeneration, h_self<M_startGeneration>},
      {M_generationFinished, h_self<M_generationFinished>},
      {M_startUpdate_tbox, h_self<M_startUpdate_tbox>}, {M_getErrorCode, h_self<M_getErrorCode>},
      {-1, nullptr}}},
    {IF_LOCK, {{M_lockCan, h_lockCan}, {M_unlockCan, h_unlockCan}, {-1, nullptr}}},
    {nullptr, {{-1, nullptr}}},
};

// The handler is kept in the hash list as a record (function pointers are
// not data pointers).
struct member_entry {
    dbus_member_func func;
};
// Room for the 8 named interfaces with up to 15 rows each. The hash lists point into this array,
// so it must live as long as they do. A ninth interface needs a larger first bound, or
// init_interfaces would write past the end.
member_entry member_entries[8][15];

// Builds two levels from the table: hl_interface finds an interface's list by name, and that list
// finds the member's entry. dispatch looks them up in this order, so this has to run before the
// first message is handled.
void init_interfaces(proc_dbus_server *s)
{
    log_at(2, "Dbus Server: Init interface hashlist");
    for (int i = 0; interfaces[i].name; i++) {
        log_at(1, "Interface name: %s", interfaces[i].name);
        hashlist *hl = hashlist_create();
        for (int k = 0; k < 15 && interfaces[i].members[k].id != -1; k++) {
            const s_member_func &mf = interfaces[i].members[k];
            member_entries[i][k].func = mf.func;
            log_at(1, "Member name: %s", member_str[mf.id]);
            hashlist_add_string(hl, &member_entries[i][k], member_str[mf.id]);
        }
        hashlist_add_string(s->hl_interface, hl, interfaces[i].name);
    }
}

// ------------------------------------------------------------ receiving

void owner_changed(proc_dbus_server *s, DBusMessage *msg)
{
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (!dbus_message_get_args(msg, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner,
                               DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID))
        return;
    if (strcmp(name, CLIENT_NAME) != 0)
        return;
    // Copied, because the strings belong to msg. When the client leaves the bus new_owner is
    // empty; client_owner then becomes empty too, and dispatch drops messages until a new owner is
    // announced.
    snprintf(s->client_owner, sizeof s->client_owner, "%s", new_owner);
    log_at(2, "The owner of %s is now [%s].", CLIENT_NAME, s->client_owner);
}

// Tests a message's sender, path, interface and member in this order and drops it with a log line,
// unanswered, at the first that does not fit. Only then does the handler run. msg stays with the
// caller: a handler that needs it later takes its own reference.
void dispatch(proc_dbus_server *s, DBusMessage *msg)
{
    int type = dbus_message_get_type(msg);
    const char *sender = dbus_message_get_sender(msg);
    // The bus driver's own signals are handled before the owner test, which they would fail;
    // NameOwnerChanged is what keeps client_owner current. Its other signals, such as
    // NameAcquired, end here without effect.
    if (type == DBUS_MESSAGE_TYPE_SIGNAL && sender && strcmp(sender, DBUS_SERVICE_DBUS) == 0) {
        if (dbus_message_is_signal(msg, DBUS_INTERFACE_DBUS, "NameOwnerChanged"))
            owner_changed(s, msg);
        return;
    }
    // The bus daemon fills in the sender field with a unique name, hence the comparison with the
    // owner's unique name and not with CLIENT_NAME. While client_owner is empty nothing is
    // accepted.
    if (!sender || !s->client_owner[0] || strcmp(sender, s->client_owner) != 0) {
        log_at(3, "A message from [%s], not the owner of %s, is dropped.", sender ? sender : "",
               CLIENT_NAME);
        return;
    }
    const char *path = dbus_message_get_path(msg);
    if (!path) {
        log_at(4, "get dbus object path failed!!");
        return;
    }
    if (strcmp(path, OBJECT_PATH) != 0) {
        log_at(4, "Wrong PATH->: %s", path);
        return;
    }
    const char *iface = dbus_message_get_interface(msg);
    // D-Bus lets a method call leave out its interface. Such a call is dropped like one with a
    // wrong interface, as a member name alone can be ambiguous here: getVIN stands under two.
    hashlist *hl = iface ? static_cast<hashlist *>(hashlist_find_string(s->hl_interface, iface))
                         : nullptr;
    if (!hl) {
        log_at(4, "Wrong INTERFACE->: %s", iface ? iface : "");
        return;
    }
    const char *member = dbus_message_get_member(msg);
    auto *me = member ? static_cast<member_entry *>(hashlist_find_string(hl, member)) : nullptr;
    if (!me) {
        log_at(4, "Wrong MEMBER->: %s", member ? member : "");
        return;
    }
    switch (type) {
    case DBUS_MESSAGE_TYPE_METHOD_CALL:
        log_at(1, "DBUS server recv TYPE : %s", "METHOD");
        me->func(s, msg);
        // Every method call that reaches a handler, also one answered on the spot, starts the wait
        // anew, so a kept reply has at least REPLY_TIMEOUT_MS before it is answered -1. With
        // nothing kept the timer finds empty slots and sends nothing.
        sys_timer_stop(s->reply_timer);
        sys_timer_start(s->reply_timer, REPLY_TIMEOUT_MS);
        break;
    case DBUS_MESSAGE_TYPE_SIGNAL:
        log_at(1, "DBUS server recv TYPE : %s", "SIGNAL");
        // Signals reach the same handlers as calls; for them reply and error_reply send nothing.
        me->func(s, msg);
        break;
    case DBUS_MESSAGE_TYPE_METHOD_RETURN:
        log_at(1, "DBUS server recv TYPE : %s", "METHOD_RETURN");
        break;
    default:
        log_at(4, "Dbus Server Recv Err TYPE : Interface[%s], Member[%s]", iface, member);
        break;
    }
}

void drain(proc_dbus_server *s)
{
    // draining keeps a nested drain, reached through a handler's send_msg, from dispatching inside
    // a dispatch. The loop below picks those messages up, so calls are handled one after the
    // other.
    if (s->draining || !s->connection || s->closed)
        return;
    s->draining = 1;
    // Each answer's send may read more: a client that calls without a pause
    // would keep this turn going for ever. A turn takes its share, the next
    // turn the rest.
    DBusMessage *m = nullptr;
    int n = 0;
    // The limit is tested before the pop, so no message is taken from the queue and then left
    // unhandled. A pop hands over a reference, which is released after the dispatch.
    while (n < DBUS_DRAIN_PER_TURN && (m = dbus_connection_pop_message(s->connection))) {
        dispatch(s, m);
        dbus_message_unref(m);
        n++;
    }
    s->draining = 0;
    if (n == DBUS_DRAIN_PER_TURN && s->connection && !s->closed &&
        dbus_connection_get_dispatch_status(s->connection) == DBUS_DISPATCH_DATA_REMAINS) {
        // A timer of 0 brings the loop back here, because messages already read into libdbus's
        // queue do not make the descriptor readable again.
        sys_timer_start(s->drain_timer, 0);
        return;
    }
    log_at(1, "dbus msg queue finished.");
}

void drain_timer_cb(void *data)
{
    auto *s = static_cast<proc_dbus_server *>(data);
    // Ticks as dbus_recv does, since a long queue can be worked off through this timer alone, turn
    // after turn.
    proc_tick_inc(s);
    drain(s);
}

int dbus_recv(int fd, proc *p)
{
    auto *s = static_cast<proc_dbus_server *>(p);
    log_at(1, "Recv Msg");
    if (s->closed)
        return -1;
    // Waits 1 ms at most; the loop calls this when the descriptor has something to read.
    dbus_connection_read_write(s->connection, 1);
    if (!dbus_connection_get_is_connected(s->connection)) {
        // once: an end of file would wake a level-triggered watcher for ever
        log_at(3, "the dbus connection is closed.");
        // From here on signal, send_msg and drain leave the connection alone, while the event
        // handlers go on updating the server's state.
        s->closed = 1;
        proc_unregister_fd(p, fd);
        if (s->write_armed) {
            rtu_module_unregister_fd(s, s->dbus_wfd);
            s->write_armed = 0;
        }
        return -1;
    }
    // The client may call without a pause while it reads the replies: the
    // bus socket never lets the loop be idle, yet the loop serves.
    proc_tick_inc(s);
    drain(s);
    return 0;
}

// ------------------------------------------------------------ answer events

// The replies the reply timer answers, in the order of their kinds.
DBusMessage **timed_slot(proc_dbus_server *s, int type)
{
    // The loops over kinds run from TP_CREATE_LOGICAL_LINK_REPLY up to OTHER_TYPE_REPLY and
    // dereference the result, so each kind between the two needs a case here; one without it would
    // give them a null pointer.
    switch (type) {
    case TP_CREATE_LOGICAL_LINK_REPLY:
        return &s->cllink_reply;
    case TP_SET_LOGICAL_LINK_PARAM_REPLY:
        return &s->setparam_reply;
    case HU_CONMMON_REPLY:
        return &s->hucommon_reply;
    case HU_GET_VERSION_REPLY:
        return &s->huversion_reply;
    default:
        return nullptr;
    }
}

// After a reply of a timed kind was answered: the timer goes on for the
// kinds still pending (getVersion waits beside another head-unit call),
// and `type` names one of them; with none left it stops.
void reply_settled(proc_dbus_server *s)
{
    // Takes the first pending kind in enum order. The timer is not restarted, so a kind still
    // pending keeps the time it has already waited.
    for (int t = TP_CREATE_LOGICAL_LINK_REPLY; t < OTHER_TYPE_REPLY; t++)
        if (*timed_slot(s, t)) {
            s->type = t;
            return;
        }
    sys_timer_stop(s->reply_timer);
    s->type = OTHER_TYPE_REPLY;
}

void answer_kept(proc_dbus_server *s, DBusMessage **slot, const s_member &m)
{
    // The slot is emptied before the send, because send_msg drains and may dispatch the next call
    // of the same kind. With the slot still set that call would be refused as if one were pending.
    DBusMessage *r = *slot;
    *slot = nullptr;
    log_member("Method", m);
    append_args(r, m);
    send_msg(s, r);
}

// Takes the outcome of a link creation. A positive result is the new link's handle, which goes
// into ota_links and to the client; zero or less is sent on without being recorded.
void on_cllink_result(event *e, proc *p)
{
    auto *s = static_cast<proc_dbus_server *>(p);
    int result = reinterpret_cast<event_proc_ota_cllink_result *>(e)->result;
    if (!s->cllink_reply) {
        log_at(4, "cllink reply is null.");
        if (result > 0) {
            // the client was told -1 already: the link is not left open
            log_at(1, "release llink handle [%08x]", static_cast<unsigned>(result));
            event_proc_ota_release_logical_link ev{};
            ev.release_handle = result;
            proc_event_post<EVENT_PROC_OTA_RELEASE_LOGICAL_LINK>(s, ev);
        }
        return;
    }
    log_at(1, "==> cllink result : %d", result);
    // Recorded before the answer goes out, since the client may release the handle at once and
    // h_releaseUdsOnCanLogicalLink looks for it here. Only the key matters; s merely serves as a
    // value that is not null.
    if (result > 0 && !hashlist_find_int(s->ota_links, result))
        hashlist_add_int(s->ota_links, s, result);
    answer_kept(s, &s->cllink_reply, s_member{member_str[M_createUdsOnCanLogicalLink], {}}.i32(result));
    reply_settled(s);
}

void on_param_result(event *e, proc *p)
{
    auto *s = static_cast<proc_dbus_server *>(p);
    int result = reinterpret_cast<event_proc_ota_param_setresult *>(e)->result;
    // Nothing is kept when the timer has already answered -1; the late result is then logged and
    // dropped.
    if (!s->setparam_reply) {
        log_at(3, "setparam response unexpected .");
        return;
    }
    answer_kept(s, &s->setparam_reply,
                s_member{member_str[M_setUdsOnCanLogicalLinkParameter], {}}.i32(result));
    reply_settled(s);
}

// Answers either request member. The reply starts with the int32 result, and data follows only
// when that is 0: a byte array, preceded for the Func member by an int32 array from resp_num. The
// signature is thus i, iay or iaiay.
void on_ota_response(event *e, proc *p)
{
    auto *s = static_cast<proc_dbus_server *>(p);
    auto *r = reinterpret_cast<event_proc_ota_response *>(e);
    if (!s->requ_reply) {
        log_at(3, "requ_reply is null.");
        return;
    }
    DBusMessage *m = s->requ_reply;
    // Emptied before the send, as in answer_kept, so a request dispatched during send_msg finds
    // the slot free.
    s->requ_reply = nullptr;
    bool func = s->func_requ == 1;
    log_at(1, "==> send response result [%d]", r->result);
    DBusMessageIter it;
    dbus_message_iter_init_append(m, &it);
    int32_t res = r->result;
    bool ok = dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &res);
    if (res == 0) {
        if (!r->resp_data || octstr_len(r->resp_data) == 0)
            log_at(3, "response data is NULL.");
        if (func) {
            std::vector<int32_t> nums;
            int nl = r->resp_num ? octstr_len(r->resp_num) : 0;
            if (nl == 0) {
                log_at(3, "recv func resp_num zero.");
            } else if (nl % 4) {
                log_at(4, "octstr object invalid.");
            } else {
                // resp_num packs one int32 in each 4 bytes, lowest byte first: 02 01 00 00 gives
                // 258, and 8 bytes give two numbers. The highest byte is made unsigned before its
                // shift, so a set top bit is not shifted into the sign of an int.
                const auto *b = reinterpret_cast<const uint8_t *>(octstr_get_cstr(r->resp_num));
                for (int i = 0; i < nl; i += 4)
                    nums.push_back(static_cast<int32_t>(b[i] | b[i + 1] << 8 | b[i + 2] << 16 |
                                                        static_cast<uint32_t>(b[i + 3]) << 24));
            }
            DBusMessageIter sub;
            const int32_t *np = nums.data();
            // Written even when nums is empty, so the byte array stays the third argument for the
            // Func member. After a failed append ok stays false and the remaining ones are
            // skipped.
            ok = ok && dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "i", &sub) &&
                 dbus_message_iter_append_fixed_array(&sub, DBUS_TYPE_INT32, &np,
                                                      static_cast<int>(nums.size())) &&
                 dbus_message_iter_close_container(&it, &sub);
            if (!ok)
                log_at(4, "marshal msg failed!\n");
        }
        DBusMessageIter sub;
        const auto *dp = reinterpret_cast<const uint8_t *>(octstr_get_cstr(r->resp_data));
        int dl = r->resp_data ? octstr_len(r->resp_data) : 0;
        ok = ok && dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "y", &sub) &&
             dbus_message_iter_append_fixed_array(&sub, DBUS_TYPE_BYTE, &dp, dl) &&
             dbus_message_iter_close_container(&it, &sub);
        if (!ok)
            log_at(4, "append response data error.");
    }
    log_at(1, "Dbus Server Send: Method[%s], [%d], ", func ? "sendUdsOnCanRequestFunc" : "sendUdsOnCanRequest",
           res);
    send_msg(s, m);
}

void on_hu_ret(event *e, proc *p)
{
    auto *s = static_cast<proc_dbus_server *>(p);
    auto *r = reinterpret_cast<event_proc_hu_ret *>(e);
    // Index 1 is getVersion, which on_hu_version answers; this event serves the members with index
    // 2 to 13, which share hucommon_reply.
    if (r->API_index < 2 || r->API_index > 13)
        return;
    if (!s->hucommon_reply) {
        log_at(3, "hucommon_reply is null.");
        return;
    }
    log_at(1, "The resp event [%d] result is %d!\n", r->API_index, r->result);
    const char *name = "readOption";
    for (const hu_method &hm : hu_methods)
        if (hm.api_index == r->API_index)
            name = member_str[hm.member];
    answer_kept(s, &s->hucommon_reply, s_member{name, {}}.i32(r->result));
    reply_settled(s);
}

void on_hu_version(event *e, proc *p)
{
    auto *s = static_cast<proc_dbus_server *>(p);
    auto *r = reinterpret_cast<event_proc_hu_version_ret *>(e);
    if (!s->huversion_reply) {
        log_at(3, "huversion_reply is null.");
        return;
    }
    log_at(1, "The [hu version] is %s, %d!\n", octstr_get_cstr(r->os), r->result);
    s_member m{member_str[M_getVersion], {}};
    m.str(r->os);
    // A usable text is sent alone. Without one, the message is built anew with the number instead,
    // so the client can tell the two cases apart by the argument's type.
    if (m.l_args[0].type == INVALID)
        m = s_member{member_str[M_getVersion], {}}.i32(r->result);
    answer_kept(s, &s->huversion_reply, m);
    reply_settled(s);
}

// The timer runs out 5 s after the last method call: every reply of a timed
// kind pending then has waited that long, and each is answered -1.
void reply_timer_cb(void *data)
{
    auto *s = static_cast<proc_dbus_server *>(data);
    // Indexed by reply kind, so the order has to follow the kinds in timed_slot. "HUAPI_1" stands
    // in the log for whichever of the shared head-unit members was pending.
    static const char *const names[] = {member_str[M_createUdsOnCanLogicalLink],
                                        member_str[M_setUdsOnCanLogicalLinkParameter], "HUAPI_1",
                                        member_str[M_getVersion]};
    s->type = OTHER_TYPE_REPLY;
    for (int t = TP_CREATE_LOGICAL_LINK_REPLY; t < OTHER_TYPE_REPLY; t++) {
        DBusMessage **slot = timed_slot(s, t);
        if (!*slot)
            continue;
        log_at(1, "Timer out ...the event type is [%d]. ", t);
        answer_kept(s, slot, s_member{names[t], {}}.i32(-1));
        // The head unit may still answer the call: the head-unit link gives it
        // up too, so that answer reaches no later call.
        if (t == HU_CONMMON_REPLY || t == HU_GET_VERSION_REPLY) {
            event_proc_hu_ctrl w{};
            w.API_index = HU_CTRL_WITHDRAWN;
            // Tells the head-unit link which of the two slots was given up: 1 for getVersion, 0
            // for the call in hucommon_reply.
            w.index = t == HU_GET_VERSION_REPLY ? 1 : 0;
            proc_event_post<EVENT_PROC_HU_CTRL>(s, w);
        }
    }
}

// ------------------------------------------------------------ state events

void on_notify_connect(event *e, proc *p)
{
    auto *s = static_cast<proc_dbus_server *>(p);
    int val = reinterpret_cast<event_notify_client_connect_ota *>(e)->val;
    log_at(2, "Dbus Server: notify client connect OTA -->>>>>>>>>>>> recv");
    // 1 signals the client now and cancels a deferred notice; 2 defers it by setting
    // connect_ota_flag, which on_sw acts on at the next ignition-on event. Other values change
    // nothing.
    if (val == 1) {
        log_at(2, "Dbus Server: notify client connect OTA --> now");
        s->connect_ota_flag = 0;
        signal(s, IF_ENV, s_member{member_str[M_notifyConnect], {}});
    } else if (val == 2) {
        log_at(2, "Dbus Server: notify client connect OTA --> next ign on");
        s->connect_ota_flag = 1;
    }
}

void on_modem_st(event *e, proc *p)
{
    auto *s = static_cast<proc_dbus_server *>(p);
    int online2 = reinterpret_cast<event_proc_modem_st *>(e)->online2;
    // The raw value is compared, so a step from 1 to 2 is signalled too although the text stays
    // "1". It is stored before the signal, as a getMobileNetworkStatus dispatched during the send
    // reads it.
    if (online2 == s->online2)
        return;
    s->online2 = online2;
    signal(s, IF_PLATFORM, s_member{member_str[M_PlatformSignalChanged], {}}
                               .str(member_str[M_MobileNetworkStatus])
                               .str(online2 >= 1 ? "1" : "0"));
}

void on_vehicle_info(event *e, proc *p)
{
    auto *s = static_cast<proc_dbus_server *>(p);
    auto *v = reinterpret_cast<event_proc_vehicle_info *>(e);
    // The four states go through property_changed, so a repeated value stays silent. The distance
    // is only stored for h_getOdometer; no signal reports it.
    switch (v->info_type) {
    case INFO_TYPE_DISTANCE:
        s->veh_info.odometer = v->distance;
        break;
    case INFO_TYPE_TRANSMISSION_NEUTRAL:
        property_changed(s, &s->veh_info.neutral_st, v->state, "TRANSMISSION_NEUTRAL");
        break;
    case INFO_TYPE_PARKING_BRAKE:
        property_changed(s, &s->veh_info.park_brake_set_st, v->state, "PARKING_BRAKE_SET");
        break;
    case INFO_TYPE_SPEED:
        property_changed(s, &s->veh_info.veh_moving_st, v->state, "VEHICLE_MOVING");
        break;
    case INFO_TYPE_ENGINE_SPEED:
        property_changed(s, &s->veh_info.eng_running_st, v->state, "ENGINE_RUNNING");
        break;
    default:
        log_at(3, "err type OTA vechicle info");
    }
}

void on_sw(event *e, proc *p)
{
    auto *s = static_cast<proc_dbus_server *>(p);
    auto *w = reinterpret_cast<event_app_sw *>(e);
    if (w->code != SW_IGN)
        return;
    // property_changed filters repeats, but the flag below is tested on each ignition-on event, so
    // a deferred notice goes out even when the ignition was already known to be on.
    property_changed(s, &s->veh_info.ign_on_st, w->val == SW_ON ? PRO_TRUE : PRO_FALSE, "IGNITION_ON");
    if (w->val == SW_ON && s->connect_ota_flag) {
        log_at(2, "Dbus Server: notify client connect OTA --> now");
        s->connect_ota_flag = 0;
        signal(s, IF_ENV, s_member{member_str[M_notifyConnect], {}});
    }
}

void on_tester(event *e, proc *p)
{
    auto *s = static_cast<proc_dbus_server *>(p);
    int flag = reinterpret_cast<event_proc_diagnose_tester *>(e)->flag;
    // A flag other than 1 counts as PRO_FALSE, which is also the starting state, so a first event
    // without a tester sends no signal.
    property_changed(s, &s->veh_info.ext_tester_present_st, flag == 1 ? PRO_TRUE : PRO_FALSE,
                     "EXTERNAL_TESTER_PRESENT");
}

void on_voltage(event *e, proc *p)
{
    auto *s = static_cast<proc_dbus_server *>(p);
    double v = reinterpret_cast<event_app_voltage *>(e)->power_voltage;
    // battery_safe_step works on a copy of the state and returns whether there is a change to
    // report; voltage_cnt carries over from one voltage event to the next. The stored state is
    // replaced before the signal, so a getter dispatched meanwhile agrees with it.
    int st = s->veh_info.bat_safe_st;
    if (!battery_safe_step(&st, &s->voltage_cnt, v))
        return;
    log_at(1, "OTA dbus server recv voltage status change, voltage value: [%f]", v);
    s->veh_info.bat_safe_st = st;
    signal(s, IF_VEHPROP,
           s_member{member_str[M_PropertyStatusChanged], {}}.str("BATTERY_SAFE_FOR_FLASH").i32(st));
}

void on_ecu_update_result(event *e, proc *p)
{
    auto *s = static_cast<proc_dbus_server *>(p);
    // Only id 0 concerns the self-update: it clears updt_mcu2 and then hands the result to
    // selfupdate_flash_ended. Results for other ids are passed over.
    if (reinterpret_cast<event_proc_ecu_update_result *>(e)->id != 0)
        return;
    s->updt_mcu2 = 0;
    log_at(2, "receive update mcu2 result,clear flag dbusServer->updt_mcu2 ");
    selfupdate_flash_ended(s, reinterpret_cast<event_proc_ecu_update_result *>(e)->result);
}

void exit_timer_cb(void *)
{
    // the accepted package is applied outside the program, after its end
    sys_exit(0);
}

// ------------------------------------------------------------ connecting

void connect_bus(proc_dbus_server *s)
{
    // Works in steps: bus, name, match rules, client owner, watched descriptor. A failure up to
    // the rules releases what was opened and returns with s->connection not set, so the server
    // runs on without a bus.
    DBusError err;
    dbus_error_init(&err);
    // without an address libdbus would autolaunch a bus of its own
    const char *addr = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!addr || !*addr) {
        log_at(4, "Connection Err : %s\n", "DBUS_SESSION_BUS_ADDRESS is not set");
        return;
    }
    // A private connection is not shared with other users of libdbus in the process, so this code
    // may close it, and libdbus requires the close before the last unref.
    DBusConnection *c = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
    if (!c) {
        log_at(4, "Connection Err : %s\n", err.message ? err.message : "");
        dbus_error_free(&err);
        return;
    }
    // a lost bus is logged, not an exit of the whole box
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    // Above this many bytes of incoming messages not yet released libdbus stops reading the
    // socket, which bounds the memory a fast sender can take up.
    dbus_connection_set_max_received_size(c, DBUS_INCOMING_MAX);
    log_at(1, "Object Path = %s\n", OBJECT_PATH);
    char name[64];
    if (access(PID_FILE, F_OK) == 0)
        snprintf(name, sizeof name, "%s%d", SERVER_NAME, static_cast<int>(getpid()));
    else
        snprintf(name, sizeof name, "%s", SERVER_NAME);
    int r = dbus_bus_request_name(c, name, DBUS_NAME_FLAG_REPLACE_EXISTING, &err);
    // Without the do-not-queue flag the bus may put the request in line behind a present owner.
    // Only owning the name now counts as success. A refusal of that kind sets no error, hence the
    // choice of text in the log line.
    if (r != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        log_at(4, "Name Error %s\n", dbus_error_is_set(&err) ? err.message : name);
        dbus_error_free(&err);
        dbus_connection_close(c);
        dbus_connection_unref(c);
        return;
    }
    for (int i = 0; interfaces[i].name; i++) {
        char rule[512];
        // The rules matter for signals; method calls addressed to the server's name arrive without
        // one. Given an error pointer, dbus_bus_add_match waits for the bus's verdict, and the
        // first error ends the set-up.
        snprintf(rule, sizeof rule, "sender='%s',path='%s',interface='%s'", CLIENT_NAME,
                 OBJECT_PATH, interfaces[i].name);
        dbus_bus_add_match(c, rule, &err);
        if (dbus_error_is_set(&err))
            break;
    }
    if (!dbus_error_is_set(&err)) {
        char rule[256];
        // Subscribed before GetNameOwner is asked below: a change of owner between the two is then
        // still delivered and corrects the answer. arg0 narrows the signal to the client's name.
        snprintf(rule, sizeof rule,
                 "type='signal',sender='%s',interface='%s',member='NameOwnerChanged',arg0='%s'",
                 DBUS_SERVICE_DBUS, DBUS_INTERFACE_DBUS, CLIENT_NAME);
        dbus_bus_add_match(c, rule, &err);
    }
    dbus_connection_flush(c);
    if (dbus_error_is_set(&err)) {
        log_at(4, "Match Error %s\n", err.message);
        dbus_error_free(&err);
        dbus_connection_close(c);
        dbus_connection_unref(c);
        return;
    }
    // the client's current owner, if any
    DBusMessage *q = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                  DBUS_INTERFACE_DBUS, "GetNameOwner");
    const char *cn = CLIENT_NAME;
    if (q && dbus_message_append_args(q, DBUS_TYPE_STRING, &cn, DBUS_TYPE_INVALID)) {
        // Waits up to 2 s, before the loop watches the bus. A client not yet on the bus makes this
        // fail, which is an ordinary case and not logged; client_owner stays unchanged until
        // NameOwnerChanged names an owner.
        DBusMessage *a = dbus_connection_send_with_reply_and_block(c, q, 2000, &err);
        const char *owner = nullptr;
        if (a && dbus_message_get_args(a, nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID))
            snprintf(s->client_owner, sizeof s->client_owner, "%s", owner);
        if (a)
            dbus_message_unref(a);
        dbus_error_free(&err);
    }
    if (q)
        dbus_message_unref(q);
    // Set only after the name and the rules are in place; send_msg, signal and drain test it
    // before they use the bus.
    s->connection = c;
    int fd = -1;
    if (!dbus_connection_get_unix_fd(c, &fd) || fd < 0) {
        log_at(4, "dbus_connection_get_unix_fd Failed! \n");
        return;
    }
    s->dbus_fd = fd;
    log_at(2, "Dbus server unix fd is %d", fd);
    proc_register_fd(s, fd, dbus_recv);
    // one watcher per descriptor: writability is watched on a second one
    s->dbus_wfd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

const proc_ops dbus_server_ops = {proc_dbus_server_prepare, nullptr, nullptr, nullptr};

proc_module_info dbus_server_info = {"proc-dbus-server", proc_dbus_server_create, nullptr, nullptr};

}  // namespace

// Joins five version parts with dashes and puts a fixed text where a key has no value: with none
// set the result is 0125-0125-0125-000-000. A result longer than size - 1 characters is cut.
void dbus_server_software_version(char *buf, int size)
{
    struct {
        const char *key;
        const char *absent;
    } parts[] = {{"RootfsVersionNumber", "0125"},
                 {"uImageVersionNumber", "0125"},
                 {"SoftwareVersionNumber", "0125"},
                 {"ZUPVersionNumber", "000"},
                 {"DeltaVersionNumber", "000"}};
    std::string t;
    for (const auto &p : parts) {
        bool present;
        std::string v = key_value(p.key, &present);
        if (!t.empty())
            t += "-";
        t += present ? v : p.absent;
    }
    snprintf(buf, static_cast<size_t>(size), "%s", t.c_str());
}

// Runs one message through the same tests and handlers as a message from the bus, so its sender
// still has to equal client_owner. msg stays with the caller. With a send hook set this needs no
// connection.
void dbus_server_dispatch(proc_dbus_server *s, DBusMessage *msg)
{
    dispatch(s, msg);
}

// A null hook puts sending back on the connection. send_msg releases the message after the hook
// returns, so a hook that keeps it has to take its own reference.
void dbus_server_set_send_hook(dbus_server_send_hook hook)
{
    g_send_hook = hook;
}

// Sets up what needs no loop; timers, bus and events follow in proc_dbus_server_prepare. The
// descriptors start at -1 because 0 is a valid one, and push_out tests dbus_wfd for it.
proc *proc_dbus_server_create()
{
    auto *s = sysbuf_new<proc_dbus_server>();
    s->ops = &dbus_server_ops;
    s->dbus_fd = -1;
    s->dbus_wfd = -1;
    // The only property that starts as known. The others stay PRO_UNKNOWN until an event brings a
    // value, and the first known one then differs and is signalled.
    s->veh_info.ext_tester_present_st = PRO_FALSE;
    s->veh_info.ign_on_st = PRO_UNKNOWN;
    s->veh_info.neutral_st = PRO_UNKNOWN;
    s->veh_info.park_brake_set_st = PRO_UNKNOWN;
    s->veh_info.veh_moving_st = PRO_UNKNOWN;
    s->veh_info.eng_running_st = PRO_UNKNOWN;
    s->veh_info.bat_safe_st = PRO_UNKNOWN;
    s->hl_interface = hashlist_create();
    s->can_router_list = hashlist_create();
    s->tbox_ota_selfupdate_states = hashlist_create();
    s->ota_links = hashlist_create();
    s->type = OTHER_TYPE_REPLY;
    // nothing checked yet: a package handed over after a start is unpacked
    // and checked, never taken on an earlier check
    s->check_md5_result = CHECK_MAX;
    return s;
}

int proc_dbus_server_prepare(proc *p)
{
    auto *s = static_cast<proc_dbus_server *>(p);
    // Comes before the other libdbus calls made here, so that the library's shared data is set up
    // with locks.
    dbus_threads_init_default();
    // made here, where the proc has its loop
    s->reply_timer = sys_timer_create(s, s, reply_timer_cb);
    s->drain_timer = sys_timer_create(s, s, drain_timer_cb);
    s->exit_kxb_timer = sys_timer_create(s, s, exit_timer_cb);
    // This and init_interfaces come before connect_bus, so both are done before the first client
    // message can be dispatched.
    selfupdate_recover(s);
    init_interfaces(s);
    // Gives no result to test: without a bus the events below are registered all the same, and the
    // prepare step still returns 0.
    connect_bus(s);
    proc_event_register(p, EVENT_APP_NOTIFY_CLIENT_CONNECT_OTA, on_notify_connect);
    proc_event_register(p, EVENT_PROC_MODEM_ST, on_modem_st);
    proc_event_register(p, EVNET_PROC_VEHICLE_INFO, on_vehicle_info);
    proc_event_register(p, EVENT_PROC_CAN_DATA, on_can_data);
    proc_event_register(p, EVENT_APP_SW, on_sw);
    proc_event_register(p, EVENT_PROC_DIAGNOSE_TESTER, on_tester);
    proc_event_register(p, EVENT_APP_VOLTAGE, on_voltage);
    proc_event_register(p, EVENT_PROC_OTA_CLLINK_RESULT, on_cllink_result);
    proc_event_register(p, EVENT_PROC_OTA_RSPONSE, on_ota_response);
    proc_event_register(p, EVENT_PROC_OTA_PARAM_SETRESULT, on_param_result);
    proc_event_register(p, EVENT_PROC_HU_VERSION_RET, on_hu_version);
    proc_event_register(p, EVENT_PROC_HU_RET, on_hu_ret);
    proc_event_register(p, EVENT_PROC_ECU_UPDATE_RESULT, on_ecu_update_result);
    return 0;
}

void proc_module_dbus_server_register()
{
    proc_module_register(&dbus_server_info);
}
