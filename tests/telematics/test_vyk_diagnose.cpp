// The diagnosis runner on a fake seam: a fake diagnosis service answered by
// a table-driven ECU, timers fired on a clock the test drives, and the
// result file read back as lines without their time stamps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "base/list.h"
#include "base/sysbuf.h"
#include "conf_fixture.h"
#include "telematics/diag/proc_vyk_diagnose.h"

namespace fs = std::filesystem;

namespace {

using bytes = std::vector<uint8_t>;
// The ECU: the responses to one request (none: silence).
using ecu_fn = std::function<std::vector<bytes>(const bytes &req)>;

// What the fake service was handed, copied out so that it outlives the request.
struct sent_req {
    uint32_t req_id, resp_id;
    int channel, timeout;
    bytes data;
};

// All the state behind the seam. The runner arms timers, sends requests and reports results into
// it; the fixture reads it to decide what happens next. The tables assign a fresh one for each
// row, which also puts the clock back to 0.
struct fake {
    // One entry a timer, so arming a timer again replaces its due time.
    std::map<int, long> armed;  // timer -> due time on the driven clock
    long clock = 0;             // ms
    int created = 0, destroyed = 0;
    int refuse = 0;             // do_diagnose answers -1
    // At most one request may be outstanding; fake_do checks that.
    bool pending = false;       // a request handed to the service, not reported
    std::vector<sent_req> sent;
    // Reports still in here belong to the fake; the fixture releases those left undelivered.
    std::deque<vyk_diag_report *> queue;  // hand-overs to the runner's loop
    std::vector<std::string> results;     // EVENT_PROC_DIAG_REMOTE paths ("" none)
    std::vector<std::string> contents;    // the file at the result
    doctor doc{};
};

// The seam holds plain function pointers, which cannot capture, so the state has to be reachable
// from everywhere.
fake &f()
{
    static fake x;
    return x;
}

// The service's own requests, counted.
diagnose_req *fake_req_create(const char *protocol, int channel, uint32_t req_id,
                              const uint8_t *data, int len, uint32_t resp_id, int timeout)
{
    f().created++;
    return diagnose_req_create(protocol, channel, req_id, data, len, resp_id, timeout);
}

void fake_req_destroy(diagnose_req *r)
{
    diagnose_req_destroy(r);
    f().destroyed++;
}

int fake_do(doctor *, const diagnose_req *r)
{
    // A refused request is neither pending nor listed in sent, but it counts as created and the
    // runner still has to free it.
    if (f().refuse)
        return -1;
    EXPECT_FALSE(f().pending) << "two requests outstanding";
    // Requests go out under "15765" whichever protocol the script names.
    EXPECT_STREQ(octstr_get_cstr(r->protocol), "15765");
    f().pending = true;
    f().sent.push_back({r->req_id, r->resp_id[0], r->channel, r->timeout,
                        bytes(r->req_data->data, r->req_data->data + octstr_len(r->req_data))});
    return 0;
}

std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The entries are matched by position, so their order has to follow the members of
// vyk_diagnose_seam.
const vyk_diagnose_seam seam = {
    [](proc_vyk_diagnose *, vyk_diag_timer t, int ms) { f().armed[t] = f().clock + ms; },
    [](proc_vyk_diagnose *, vyk_diag_timer t) { f().armed.erase(t); },
    [](proc *, doctor_report_func) { return &f().doc; },
    fake_req_create,
    fake_req_destroy,
    fake_do,
    [](doctor *d) { return d->resp_list; },
    [](proc_vyk_diagnose *, vyk_diag_report *r) {
        f().queue.push_back(r);
        return 0;
    },
    [](proc_vyk_diagnose *, const octstr *path) {
        // A null path means the run produced no file and is kept as "". Otherwise the file is read
        // at this moment, so contents shows what was complete when the result was reported.
        std::string p = path ? octstr_get_cstr(path) : "";
        f().results.push_back(p);
        f().contents.push_back(p.empty() ? "" : read_all(p));
    },
};

// Takes digits in pairs; a single one left at the end is ignored.
bytes hex(const std::string &h)
{
    bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

// A result line without its time: "id LL LL bb ...".
std::string line(uint32_t id, const std::string &h)
{
    bytes b = hex(h);
    char head[32];
    snprintf(head, sizeof head, "%x %02x %02x", id, unsigned(b.size() >> 8),
             unsigned(b.size() & 0xff));
    std::string s = head;
    char x[4];
    for (uint8_t c : b) {
        snprintf(x, sizeof x, " %02x", c);
        s += x;
    }
    return s;
}

const uint32_t TX = 0x18da00fa, RX = 0x18dafa00;
// R is the expected line of a request, sent under TX, and A that of an answer, which comes under
// RX.
std::string R(const std::string &h) { return line(TX, h); }
std::string A(const std::string &h) { return line(RX, h); }
const std::string TIMEOUT = "<!TimeOut>";

std::string repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

// The file's lines, the time stamps checked and dropped.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    static const std::regex stamped(R"(^\d+\.\d{6} ([0-9a-f]+ .*)$)");
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        EXPECT_NE(nl, std::string::npos) << "a line without its end";
        // Keeps the loop finite after the failure is noted: the rest of the text becomes the last
        // line.
        if (nl == std::string::npos)
            nl = text.size();
        std::string l = text.substr(start, nl - start);
        std::smatch m;
        if (std::regex_match(l, m, stamped))
            l = m[1];
        out.push_back(l);
        start = nl + 1;
    }
    return out;
}

// Like the reader's scripts, but with the script's total time as a parameter, which decides when
// looping actions stop.
std::string script(const std::string &proto, const std::string &actions, int loop_ms = 5000,
                   const std::string &ids = "<array name=\"EMS\"><key name=\"Requst_ID\">18DA00FA"
                                            "</key><key name=\"Response_ID\">18DAFA00</key>"
                                            "</array>")
{
    return "<?xml version=\"1.0\"?><config><key name=\"ApplicationLayerProtocol\">" + proto +
           "</key><key name=\"ExecutionDiagnosticScriptTimeOut\">" + std::to_string(loop_ms) +
           "</key>" + ids + "<array name=\"actions\">" + actions + "</array></config>";
}

// Sets TimeOut to 2000 for each action; this is the time-out the tests expect in the requests
// sent.
std::string action(const std::string &name, const std::string &params,
                   const std::string &more = "")
{
    return "<array name=\"" + name + "\"><key name=\"requst-param\">" + params +
           "</key><key name=\"TimeOut\">2000</key>" + more + "</array>";
}

std::string key(const char *k, int v)
{
    return std::string("<key name=\"") + k + "\">" + std::to_string(v) + "</key>";
}

// A positive answer: the service plus 0x40, then the request's rest and one
// data byte.
std::vector<bytes> positive(const bytes &req)
{
    bytes a = req;
    a[0] = uint8_t(a[0] + 0x40);
    a.push_back(0x5a);
    return {a};
}

std::vector<bytes> silent(const bytes &)
{
    return {};
}

// Has to follow the same rule as positive(), since one makes the answer and the other the line
// expected for it.
std::string pos_hex(const std::string &req)
{
    bytes b = hex(req);
    char x[8];
    snprintf(x, sizeof x, "%02x", unsigned(b[0] + 0x40) & 0xffu);
    return x + req.substr(2) + "5a";
}

// Plays the surroundings of one runner. start() hands it a script, fire_due() lets a timer run
// out, answer() reports for the service and deliver() empties the runner's own queue; drive()
// repeats these until the run is over. Tests that interrupt a run call the steps one by one.
class VykDiagnose : public ::testing::Test {
protected:
    void SetUp() override
    {
        logcap::start();
        conf_fixture::start();
        conf_fixture::set("vin", "LFWADRJF1J1000001");
        f() = fake{};
        // The seam and the root are set before the runner is created, and taken away only after it
        // is destroyed, so it does not touch the real service or directories.
        vyk_diagnose_set_seam(&seam);
        char t[] = "/tmp/kxb_vykdiag_XXXXXX";
        root = mkdtemp(t);
        vyk_diagnose_set_root(root.c_str());
        me = static_cast<proc_vyk_diagnose *>(proc_vyk_diagnose_create());
        ASSERT_NE(me, nullptr);
        me->name = octstr_str_create("proc-vyk-diagnose");
        // Ignition on is the starting state for a run; without it a script ends at once with the
        // <!IG_OFF> marker.
        vyk_diagnose_ign(me, SW_ON);
    }
    void TearDown() override
    {
        // Reports that nobody delivered are still owned by the queue and go back to the buffer
        // pool.
        while (!f().queue.empty()) {
            sysbuf_put(f().queue.front());
            f().queue.pop_front();
        }
        octstr_destroy(me->name);
        octstr_destroy(me->file_fullname);
        octstr_destroy(me->file_req);
        // The runner lives in a pool buffer, so its destructor is called by hand and the memory
        // given back separately. The strings it holds are released first, while its members can
        // still be read.
        me->~proc_vyk_diagnose();
        sysbuf_put(me);
        vyk_diagnose_set_seam(nullptr);
        vyk_diagnose_set_root(nullptr);
        fs::remove_all(root);
    }

    std::string put_script(const std::string &text)
    {
        // A new number each time, so a check that the script was deleted cannot be met by an
        // earlier run's file.
        std::string p = root + "/WrenQuelvo_" + std::to_string(++scripts);
        std::ofstream(p) << text;
        return p;
    }

    // Hands over the path and frees its own string afterwards. The path stays in script_path for
    // the deletion checks.
    void start(const std::string &text)
    {
        script_path = put_script(text);
        octstr *p = octstr_str_create(script_path.c_str());
        vyk_diagnose_remote_diag(me, p);
        octstr_destroy(p);
    }

    // The service's report of the outstanding request with these responses.
    void answer(const std::vector<bytes> &resps)
    {
        f().pending = false;
        list *l = list_create();
        // Sized once before the loop, because the list holds pointers to the elements and a
        // growing vector would move them.
        std::vector<diagnose_resp> rs(resps.size());
        for (size_t i = 0; i < resps.size(); i++) {
            rs[i].channel = 2;
            rs[i].id = RX | DIAGNOSE_EFF_FLAG;
            rs[i].data = octstr_create(resps[i].data(), int(resps[i].size()));
            rs[i].time = 1700000000.5 + double(i);
            list_append(l, &rs[i]);
        }
        // Lent only for the callback; list and data are freed right after it, so the report has to
        // carry what the runner needs later.
        f().doc.resp_list = l;
        proc_diagnose_doctor_callback(me, &f().doc);
        f().doc.resp_list = nullptr;
        // Empties the list first: its items live in rs and are not the list's to free.
        while (list_retrieve(l, 1)) {
        }
        for (auto &r : rs)
            octstr_destroy(r.data);
        list_destroy(l);
    }

    void deliver()
    {
        while (!f().queue.empty()) {
            vyk_diag_report *r = f().queue.front();
            // Taken off the queue before the call, since the callback may queue a further report.
            // From here on the report is the callback's.
            f().queue.pop_front();
            proc_vyk_diagnose_callback(me, r);
        }
    }

    // Fires one timer and moves the clock to its due time; false means none is armed.
    bool fire_due()
    {
        if (f().armed.empty())
            return false;
        // the earliest timer; the loop timer first on a tie
        auto best = f().armed.begin();
        for (auto it = f().armed.begin(); it != f().armed.end(); ++it)
            if (it->second < best->second ||
                (it->second == best->second && it->first == VYK_LOOP_TIMER))
                best = it;
        int t = best->first;
        // An answer may have moved the clock past the due time already, and it must not run
        // backwards.
        if (best->second > f().clock)
            f().clock = best->second;
        // Removed before the handler runs, so that a handler arming the same timer again does not
        // lose the new entry. The timer's number was saved first because the iterator ends here.
        f().armed.erase(best);
        if (t == VYK_DIAG_TIMER)
            proc_vyk_diag_timer_handler(me);
        else
            vyk_diag_loop_timer_handler(me);
        return true;
    }

    // Runs until nothing is armed or outstanding; an answered request takes
    // 10 ms, silence its time-out.
    void drive(const ecu_fn &ecu, int max_steps = 3000)
    {
        for (int i = 0; i < max_steps; i++) {
            if (i % 64 == 63)
                logcap::clear();  // the log's pipe never fills
            if (f().pending) {
                const sent_req &s = f().sent.back();
                auto resps = ecu(s.data);
                if (resps.empty()) {
                    // the time-out, unless a timer comes first
                    long due = f().clock + s.timeout;
                    auto loop = f().armed.find(VYK_LOOP_TIMER);
                    // With the clock at 4000 and a time-out of 2000, a loop timer due at 5000 has
                    // to fire first. The request stays outstanding, and the next step looks at it
                    // again.
                    if (loop != f().armed.end() && loop->second <= due) {
                        fire_due();
                        continue;
                    }
                    f().clock = due;
                } else {
                    f().clock += 10;
                }
                answer(resps);
                deliver();
                continue;
            }
            if (!fire_due())
                return;
        }
        ADD_FAILURE() << "the run never ended";
    }

    std::vector<std::string> result_lines(size_t i = 0)
    {
        if (i >= f().contents.size())
            return {"<no result>"};
        return lines_of(f().contents[i]);
    }

    std::string root, script_path;
    int scripts = 0;
    proc_vyk_diagnose *me = nullptr;
};

// One script, the ECU it meets and the lines its result file should hold. No lines means the
// script is refused: the result comes without a path and nothing is sent.
struct run_row {
    const char *what;
    std::string text;
    ecu_fn ecu;
    std::vector<std::string> lines;  // empty: no result file
};

} // namespace

TEST_F(VykDiagnose, ScriptTimesEcuTable)
{
    // Gives a second answer that differs in its last byte, 6B against 5A, so it shows which of the
    // two was written.
    auto twice = [](const bytes &req) {
        auto a = positive(req);
        bytes b = a[0];
        b.back() = 0x6b;
        return std::vector<bytes>{a[0], b};
    };
    // over_cnt limits the sends of one request and starts anew with the next; order_cnt repeats
    // the action's whole list, so with 2 the order is F190, F191, F190, F191. After the last
    // time-out the run moves on to the next action.
    std::vector<run_row> rows = {
        {"14229: every action",
         script("14229", action("action_ReadStream", "0x22F190") + action("action_ReadDTC", "0x1902FF") +
                             action("action_ClearDTC", "0x14FFFFFF") +
                             action("action_ReadBasicInfo", "0x22F187") +
                             action("action_ReadFreezeFrame", "0x1904010203")),
         positive,
         {R("22F190"), A(pos_hex("22F190")), R("1902FF"), A(pos_hex("1902FF")), R("14FFFFFF"),
          A(pos_hex("14FFFFFF")), R("22F187"), A(pos_hex("22F187")), R("1904010203"),
          A(pos_hex("1904010203"))}},
        {"14230: every action",
         script("14230", action("action_ReadStream", "0x2101") + action("action_ReadDTC", "0x1800FF00") +
                             action("action_ClearDTC", "0x14FF00") +
                             action("action_ReadBasicInfo", "0x1A90") +
                             action("action_ReadFreezeFrame", "0x120001")),
         positive,
         {R("2101"), A(pos_hex("2101")), R("1800FF00"), A(pos_hex("1800FF00")), R("14FF00"),
          A(pos_hex("14FF00")), R("1A90"), A(pos_hex("1A90")), R("120001"), A(pos_hex("120001"))}},
        {"15031: every action",
         script("15031", action("action_ReadData_OBD", "0x010D") +
                             action("action_ReadFreezeFrame_OBD", "0x020C00") +
                             action("action_ClearDTC_OBD", "0x04") +
                             action("action_ReadConfirmedDTC_OBD", "0x03") +
                             action("action_ReadCurrentDTC_OBD", "0x07") +
                             action("action_ReadVehicleInformation_OBD", "0x0902")),
         positive,
         {R("010D"), A(pos_hex("010D")), R("020C00"), A(pos_hex("020C00")), R("04"), A(pos_hex("04")),
          R("03"), A(pos_hex("03")), R("07"), A(pos_hex("07")), R("0902"), A(pos_hex("0902"))}},
        {"ReadDTC: 0x19 sent, 0x22 dropped",
         script("14229", action("action_ReadDTC", "0x1902FF,0x22F190")), positive,
         {R("1902FF"), A(pos_hex("1902FF"))}},
        {"ReadDTC with only 0x22: refused", script("14229", action("action_ReadDTC", "0x22F190")),
         positive, {}},
        {"unknown protocol", script("14231", action("action_ReadStream", "0x22F190")), positive, {}},
        {"unknown action", script("14229", action("action_Fly", "0x22F190")), positive, {}},
        {"no ECU", script("14229", action("action_ReadStream", "0x22F190"), 5000, ""), positive, {}},
        {"no actions",
         "<config><key name=\"ApplicationLayerProtocol\">14229</key><array name=\"EMS\"><key "
         "name=\"Requst_ID\">18DA00FA</key><key name=\"Response_ID\">18DAFA00</key></array></config>",
         positive, {}},
        {"not XML at all", "<config><key", positive, {}},
        {"two responses: the first written",
         script("14229", action("action_ReadStream", "0x22F190")), twice,
         {R("22F190"), A(pos_hex("22F190"))}},
        {"silence, over_cnt 3: three sends, three time-outs, then on",
         script("14229", action("action_ReadStream", "0x22F190", key("over_cnt", 3)) +
                             action("action_ReadBasicInfo", "0x22F187")),
         [](const bytes &r) { return r[2] == 0x90 ? std::vector<bytes>{} : positive(r); },
         {R("22F190"), TIMEOUT, R("22F190"), TIMEOUT, R("22F190"), TIMEOUT, R("22F187"),
          A(pos_hex("22F187"))}},
        {"silence, over_cnt 2 per request: each retried afresh",
         script("14229", action("action_ReadStream", "0x22F190,0x22F191", key("over_cnt", 2))),
         silent, {R("22F190"), TIMEOUT, R("22F190"), TIMEOUT, R("22F191"), TIMEOUT, R("22F191"), TIMEOUT}},
        {"order_cnt 2: two passes",
         script("14229", action("action_ReadStream", "0x22F190,0x22F191", key("order_cnt", 2))),
         positive,
         {R("22F190"), A(pos_hex("22F190")), R("22F191"), A(pos_hex("22F191")), R("22F190"),
          A(pos_hex("22F190")), R("22F191"), A(pos_hex("22F191"))}},
        {"answer of 4,095 bytes written whole",
         script("14229", action("action_ReadStream", "0x22F190")),
         [](const bytes &) { return std::vector<bytes>{bytes(4095, 0xab)}; },
         {R("22F190"), A(repeat("ab", 4095))}},
        {"request of 30 bytes written whole",
         script("14229", action("action_ReadStream", "0x22" + std::string(58, '1'))), positive,
         {R("22" + std::string(58, '1')), A(pos_hex("22" + std::string(58, '1')))}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        f() = fake{};
        start(row.text);
        drive(row.ecu);
        // A run reports exactly one result, refused scripts included.
        ASSERT_EQ(f().results.size(), 1u);
        if (row.lines.empty()) {
            EXPECT_EQ(f().results[0], "");
            EXPECT_TRUE(f().sent.empty());
        } else {
            EXPECT_EQ(result_lines(), row.lines);
            for (const auto &s : f().sent) {
                // The fake sees both identifiers with the extended-frame flag, which the script
                // text does not carry.
                EXPECT_EQ(s.req_id, TX | DIAGNOSE_EFF_FLAG);
                EXPECT_EQ(s.resp_id, RX | DIAGNOSE_EFF_FLAG);
                EXPECT_EQ(s.channel, 2);
                EXPECT_EQ(s.timeout, 2000);
            }
        }
        EXPECT_EQ(me->on_diag, 0);
        // The runner deletes the script whatever the outcome, also when it could not be parsed.
        EXPECT_FALSE(fs::exists(script_path)) << "the script file stays";
        EXPECT_EQ(f().created, f().destroyed) << "a request left unfreed";
        EXPECT_TRUE(f().armed.empty());
    }
}

TEST_F(VykDiagnose, LoopingActionsEndAtTheScriptsTime)
{
    struct row {
        const char *what;
        std::string act;
        std::string req;
    };
    std::vector<row> rows = {
        {"ReadStream", "action_ReadStream", "22F190"},
        {"ReadDTC", "action_ReadDTC", "1902FF"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // The script's time of 5000 ms and a pass every 1000 ms allow about five passes of two
        // lines, which the bounds of 8 and 12 lines enclose.
        f() = fake{};
        start(script("14229",
                     action(r.act, "0x" + r.req,
                            "<key name=\"ActionLoopType\">LOOP</key>" + key("intervalSection", 1000)) +
                         action("action_ReadBasicInfo", "0x22F187"),
                     5000));
        drive(positive);
        ASSERT_EQ(f().results.size(), 1u);
        auto ls = result_lines();
        // a pass a second for five seconds; the action after it never runs
        ASSERT_GE(ls.size(), 8u);
        EXPECT_LE(ls.size(), 12u);
        // Goes in pairs, request and answer, so the loop being cut off after a request would leave
        // one line over, which is not compared.
        for (size_t i = 0; i + 1 < ls.size(); i += 2) {
            EXPECT_EQ(ls[i], R(r.req));
            EXPECT_EQ(ls[i + 1], A(pos_hex(r.req)));
        }
        EXPECT_GE(f().clock, 5000);
        EXPECT_EQ(f().created, f().destroyed);
        EXPECT_TRUE(f().armed.empty());
        EXPECT_TRUE(logcap::has("now loop is stop,isloop[0]"));
    }
}

TEST_F(VykDiagnose, RefusedRequestIsATimeOutAtOnce)
{
    // fake_do turns each request down, so the ECU function is not asked; the time-out lines can
    // only come from the runner's handling of the refusal.
    f().refuse = 1;
    start(script("14229", action("action_ReadStream", "0x22F190,0x22F191")));
    drive(positive);
    ASSERT_EQ(f().results.size(), 1u);
    EXPECT_EQ(result_lines(),
              (std::vector<std::string>{R("22F190"), TIMEOUT, R("22F191"), TIMEOUT}));
    EXPECT_EQ(f().created, f().destroyed);
}

TEST_F(VykDiagnose, InterruptionsTable)
{
    // BEFORE sets the condition ahead of the start, DURING while the first request is outstanding.
    enum when { BEFORE, DURING };
    struct row {
        const char *what;
        when w;
        std::function<void(proc_vyk_diagnose *)> act;
        std::vector<std::string> tail;  // after the first request's line
    };
    // When several conditions hold, the markers come in a fixed order. The row with all three sets
    // lock, ignition and tester in that order and still expects the tester first.
    std::vector<row> rows = {
        {"tester online before", BEFORE, [](proc_vyk_diagnose *m) { vyk_diagnose_tester(m, 1, TESTER_ONLINE); },
         {"<!TesterPresent>"}},
        {"OBD online before", BEFORE, [](proc_vyk_diagnose *m) { vyk_diagnose_tester(m, 1, OBD_ONLINE); },
         {"<!OBD_Present>"}},
        {"ignition off before", BEFORE, [](proc_vyk_diagnose *m) { vyk_diagnose_ign(m, SW_OFF); },
         {"<!IG_OFF>"}},
        {"OTA lock before", BEFORE, [](proc_vyk_diagnose *m) { vyk_diagnose_lock_can(m, 1); },
         {"<!OTA_Running>"}},
        {"all three before: in order", BEFORE,
         [](proc_vyk_diagnose *m) {
             vyk_diagnose_lock_can(m, 1);
             vyk_diagnose_ign(m, SW_OFF);
             vyk_diagnose_tester(m, 1, TESTER_ONLINE);
         },
         {"<!TesterPresent>", "<!IG_OFF>", "<!OTA_Running>"}},
        {"tester online during", DURING, [](proc_vyk_diagnose *m) { vyk_diagnose_tester(m, 1, TESTER_ONLINE); },
         {"<!TesterPresent>"}},
        {"OBD online during", DURING, [](proc_vyk_diagnose *m) { vyk_diagnose_tester(m, 1, OBD_ONLINE); },
         {"<!OBD_Present>"}},
        {"ignition off during", DURING, [](proc_vyk_diagnose *m) { vyk_diagnose_ign(m, SW_OFF); },
         {"<!IG_OFF>"}},
        {"OTA lock during", DURING, [](proc_vyk_diagnose *m) { vyk_diagnose_lock_can(m, 1); },
         {"<!OTA_Running>"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        f() = fake{};
        // The same runner serves all rows, so each condition the previous row left behind is
        // undone before the next.
        vyk_diagnose_tester(me, 0, TESTER_ONLINE);
        vyk_diagnose_ign(me, SW_ON);
        vyk_diagnose_lock_can(me, 0);
        std::string text = script("14229", action("action_ReadStream", "0x22F190,0x22F191"));
        if (r.w == BEFORE) {
            r.act(me);
            start(text);
            // The run ends within the call: the first request is written to the file though it
            // does not go to the service.
            EXPECT_TRUE(f().sent.empty());
        } else {
            start(text);
            // The start only arms a timer; the first request goes out when it fires.
            ASSERT_TRUE(fire_due());
            ASSERT_TRUE(f().pending);
            r.act(me);
        }
        // The interruption itself has to bring the result, without waiting for the answer or a
        // timer.
        ASSERT_EQ(f().results.size(), 1u);
        std::vector<std::string> want = {R("22F190")};
        want.insert(want.end(), r.tail.begin(), r.tail.end());
        EXPECT_EQ(result_lines(), want);
        EXPECT_TRUE(f().armed.empty());
        EXPECT_FALSE(fs::exists(script_path));
        if (r.w == DURING) {
            // the late answer writes nothing and starts nothing
            std::string path = f().results[0];
            std::string before = read_all(path);
            // The service still holds the request and may report it at any time. By now the run is
            // closed, so the report may neither add to the file nor arm a timer, nor bring a
            // second result.
            answer(positive(f().sent.back().data));
            deliver();
            EXPECT_EQ(read_all(path), before);
            EXPECT_TRUE(f().armed.empty());
            EXPECT_EQ(f().results.size(), 1u);
            EXPECT_EQ(me->on_diag, 0);
        }
        EXPECT_EQ(f().created, f().destroyed);
    }
}

TEST_F(VykDiagnose, RepeatsAreOnlyLogged)
{
    start(script("14229", action("action_ReadStream", "0x22F190,0x22F191")));
    ASSERT_TRUE(fire_due());
    logcap::clear();
    // These three repeat the state the runner is already in, so each is logged and the run goes
    // on, as the full set of lines below shows.
    vyk_diagnose_tester(me, 0, OBD_ONLINE);
    vyk_diagnose_ign(me, SW_ON);
    vyk_diagnose_lock_can(me, 0);
    EXPECT_TRUE(logcap::has("has recieved tester offline before!"));
    EXPECT_TRUE(logcap::has("has recieved ign on before!"));
    EXPECT_TRUE(logcap::has("The can is unlocked !"));
    EXPECT_TRUE(f().results.empty());
    drive(positive);
    ASSERT_EQ(f().results.size(), 1u);
    EXPECT_EQ(result_lines(), (std::vector<std::string>{R("22F190"), A(pos_hex("22F190")),
                                                        R("22F191"), A(pos_hex("22F191"))}));
    // a second tester-online after the first interrupts nothing more
    vyk_diagnose_tester(me, 1, TESTER_ONLINE);
    // The same state twice, with no run active. The result count must stay at 1.
    vyk_diagnose_tester(me, 1, TESTER_ONLINE);
    EXPECT_TRUE(logcap::has("has recieved tester online before!"));
    EXPECT_EQ(f().results.size(), 1u);
    // still on line, now as a scan tool: its marker is the next run's
    vyk_diagnose_tester(me, 1, OBD_ONLINE);
    // The kind of tester is kept up to date even though it was on line before: the new run ends
    // with the OBD marker, not the tester's.
    start(script("14229", action("action_ReadStream", "0x22F190")));
    ASSERT_EQ(f().results.size(), 2u);
    EXPECT_EQ(result_lines(1), (std::vector<std::string>{R("22F190"), "<!OBD_Present>"}));
}

TEST_F(VykDiagnose, LateAnswerOfAnEndedRunIsNotTakenForTheNextRunsRequest)
{
    std::string text = script("14229", action("action_ReadStream", "0x22F190"));
    start(text);
    ASSERT_TRUE(fire_due());
    ASSERT_TRUE(f().pending);
    // Ends the first run with its request unanswered, then the ignition comes back so that a
    // second run may start.
    vyk_diagnose_ign(me, SW_OFF);
    ASSERT_EQ(f().results.size(), 1u);
    vyk_diagnose_ign(me, SW_ON);
    // the service still has the first run's request: the new run's first
    // request cannot be its own yet
    f().pending = false;
    start(text);
    ASSERT_TRUE(fire_due());
    // Byte for byte what the second run's request would be answered with, so the content cannot
    // tell them apart. Taking it would show as an answer line where the time-out is expected.
    answer(positive(hex("22F190")));  // the first run's answer, late
    deliver();
    drive(positive);
    ASSERT_EQ(f().results.size(), 2u);
    EXPECT_EQ(result_lines(1), (std::vector<std::string>{R("22F190"), TIMEOUT}));
}

TEST_F(VykDiagnose, ClearDtcOnlyAtStandstill)
{
    struct row {
        const char *what;
        double veh, engine;
        bool runs;
    };
    std::vector<row> rows = {
        {"vehicle at 30 km/h", 30, 0, false},
        {"engine running", 0, 800, false},
        {"standstill", 0, 0, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        f() = fake{};
        // Both speeds are set in each row because the runner keeps them from the row before. One
        // of them above zero is enough to refuse the script.
        vyk_diagnose_speed(me, VEHICLE_SPEED, r.veh);
        vyk_diagnose_speed(me, 2, r.engine);
        start(script("14229", action("action_ClearDTC", "0x14FFFFFF")));
        drive(positive);
        ASSERT_EQ(f().results.size(), 1u);
        if (r.runs) {
            EXPECT_EQ(result_lines(),
                      (std::vector<std::string>{R("14FFFFFF"), A(pos_hex("14FFFFFF"))}));
        } else {
            // Refused as a whole: no file, no request, and the script is deleted just the same.
            EXPECT_EQ(f().results[0], "");
            EXPECT_TRUE(f().sent.empty());
            EXPECT_FALSE(fs::exists(script_path));
        }
    }
}

TEST_F(VykDiagnose, ResultFileNameKeepsTheVinsLettersAndDigits)
{
    struct row {
        const char *vin, *part;
    };
    std::vector<row> rows = {
        {"LFWADRJF1J1000001", "LFWADRJF1J1000001"},
        {"../../x", "______x"},
        {"a/b c\n", "a_b_c_"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.vin);
        f() = fake{};
        // The VIN is read again for each run, since the same runner has to use the new one.
        conf_fixture::set("vin", r.vin);
        start(script("14229", action("action_ReadStream", "0x22F190")));
        drive(positive);
        ASSERT_EQ(f().results.size(), 1u);
        std::string want = root + "/extdata/diag/" + r.part + "_";
        const std::string &got = f().results[0];
        // Stops the test on a wrong start, so the pattern below is applied only to what follows
        // the VIN: fourteen digits and the ending.
        ASSERT_EQ(got.substr(0, want.size()), want);
        EXPECT_TRUE(std::regex_match(got.substr(want.size()), std::regex(R"(\d{14}\.txt)")))
            << got;
    }
}

TEST_F(VykDiagnose, ResultFileStopsAtTheUploadLimit)
{
    // an hour's loop of 4,095-byte answers would pass what the link uploads
    start(script("14229",
                 action("action_ReadStream", "0x22F190",
                        "<key name=\"ActionLoopType\">LOOP</key>" + key("intervalSection", 1000)),
                 3600 * 1000));
    drive([](const bytes &) { return std::vector<bytes>{bytes(4095, 0x62)}; });
    ASSERT_EQ(f().results.size(), 1u);
    const std::string &text = f().contents[0];
    EXPECT_LE(text.size(), size_t(1024 * 1024));
    // The file may end short by the line that no longer fitted. Two lines' worth of slack keeps
    // the test from accepting a run that stopped much earlier for another reason.
    EXPECT_GT(text.size(), size_t(1024 * 1024 - 2 * 13000));
    auto ls = lines_of(text);  // every line whole
    ASSERT_GE(ls.size(), 2u);
    // Shows that the size ended the run, not the loop timer.
    EXPECT_LT(f().clock, 3600 * 1000);
    EXPECT_TRUE(f().armed.empty());
    EXPECT_EQ(f().created, f().destroyed);
    EXPECT_TRUE(logcap::has("diag file reaches 1048576 bytes, diag stopped"));
}
