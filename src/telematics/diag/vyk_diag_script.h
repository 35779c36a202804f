#pragma once
// The platform's diagnosis script: the protocol and its action table, the
// ECU's request and response identifiers, the actions with their requests;
// and the lines of the result file. Scripts come from the platform, so the
// reader refuses documents with a DTD, identifiers past 29 bits and requests
// that are no even run of hex digits, and never writes past a line.
#include <cstdint>
#include <string>
#include <vector>

// Protocols by their "ApplicationLayerProtocol" number.
enum diag_protocol { DIAG_PRO_14229 = 14229, DIAG_PRO_14230 = 14230, DIAG_PRO_15031 = 15031 };

// A request is at most this many bytes (the ISO-TP limit of a classic frame).
constexpr size_t DIAG_REQ_MAX = 4095;

struct diag_action {
    std::string action_name;
    std::string service;   // the service identifier text of the table ("0x22")
    int time_out = 5000;   // ms, at least 2000
    int time_interval = 0; // intervalM, ms
    int order_cnt = 0;     // passes left after the first
    int over_cnt = 0;      // sends left after the first for an unanswered request
    int isloop = 0;
    int param_diag_again_cnt = 0;
    int interval_sec = 0;  // intervalSection, ms
    std::string act_loop;
    std::vector<std::string> requst_param_list;            // the texts kept
    std::vector<std::vector<uint8_t>> requests;            // their bytes
};

struct diag_script {
    std::string protocol_name;
    int protocol = 0;
    int loop_timeout = 0;  // ExecutionDiagnosticScriptTimeOut, ms
    std::string ecu_name;
    uint32_t tx_id = 0, rx_id = 0;
    std::vector<diag_action> actions;
    int iscleardtc = 0;
};

// The service identifier text of action name under protocol, or null when
// the protocol has no such action (or is unknown).
const char *diag_action_service(int protocol, const char *name);

// What a script may hold: 1 MiB (what the platform link takes) and a tree
// of 512 elements, about 55 actions of every key a runner reads; the
// largest legitimate script names one ECU and a few actions, however long
// their request lists. Its tree holds at most 96 KiB of any pooled size
// class (a value of over 2047 bytes is a block of its own, given back).
struct xml_bound;
extern const xml_bound diag_script_bound;

// Reads the script file (an XML configuration tree within diag_script_bound,
// no DTD). 0, or -1 when it is invalid (its reasons logged as the runner
// logs them).
int diag_script_parse_file(const char *path, diag_script *out);

// "%.6lf %x LL LL BB BB ...\n": the time, the identifier and the message with
// its length as two hex bytes; whole, however long the message.
std::string diag_line(double t, uint32_t id, const uint8_t *data, size_t len);

// The result file's name part of the VIN: letters and digits kept, every
// other byte '_'; "unknown" when empty.
std::string diag_vin_part(const char *vin);
