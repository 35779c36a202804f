#pragma once
// The generic test-only proc "probe" of kxb_test and what the types built on
// it share (the command and record formats: kxb_test_probe.cpp).
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/rtu.h"

// One rule of "answer": an event of trigger whose fields hold the values in
// when (as a record writes them) is answered by the post or send in reply
// (its words, PATH=@P values taken from the event).
struct probe_rule {
    int trigger;
    std::vector<std::pair<std::string, std::string>> when;
    bool send;
    std::vector<std::string> reply;
};

struct probe : proc {
    int fd;                   // the command FIFO, held open for writing too
    int log_fd;               // N.log, open for appending
    std::string *base;        // /tmp/kxb_test/N: N.cmd, N.log, N.init
    std::string *pending;     // a command line not yet whole
    std::set<int> *recorded;  // identifiers recorded
    std::set<int> *listened;  // identifiers registered for (records, answers)
    std::vector<probe_rule> *rules;  // answers, in the order given
};

// Fills a probe record made by a type's create function (sysbuf_new).
void probe_init(probe *me);
// The FIFO, the init file's commands and the "prepare" line; a type's
// prepare calls it first. 0 or -1.
int probe_prepare(probe *me);
// Appends one line to N.log.
void probe_log(probe *me, const std::string &line);
