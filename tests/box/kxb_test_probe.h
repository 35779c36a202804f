#pragma once
// The generic test-only proc "probe" of kxb_test and what the types built on
// it share (the command and record formats: kxb_test_probe.cpp).
#include <set>
#include <string>

#include "runtime/rtu.h"

struct probe : proc {
    int fd;                   // the command FIFO, held open for writing too
    int log_fd;               // N.log, open for appending
    std::string *base;        // /tmp/kxb_test/N: N.cmd, N.log, N.init
    std::string *pending;     // a command line not yet whole
    std::set<int> *recorded;  // identifiers recorded already
    // A type's own commands, tried first: 1 when the line was its own (its
    // "done" line logged), 0 when not.
    int (*command)(probe *me, const std::string &verb, const std::string &line);
};

// Fills a probe record made by a type's create function (sysbuf_new).
void probe_init(probe *me);
// The FIFO, the init file's commands and the "prepare" line; a type's
// prepare calls it first. 0 or -1.
int probe_prepare(probe *me);
// Appends one line to N.log.
void probe_log(probe *me, const std::string &line);
// Records the identifier from now on (once, however often asked).
void probe_record(probe *me, int id);
// "NAME FIELD=VALUE..." of a payload, as a recorded line writes it.
std::string probe_render(const event *e);
