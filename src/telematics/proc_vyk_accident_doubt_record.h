#pragma once
// The accident-doubt record store, proc type "proc-vyk-accident-doubt-record":
// one file per 241-byte record in "/extdata/record/", named by its time in
// letters ('a' + digit of YYMMDDhhmmss), ".txt" when the clock was set and
// ".tmp" before; the newest 100 ".txt" are kept, ".tmp" ones get their
// corrected time at the first clock setting, and the platform's range query
// is answered with the records found. The directory is a parameter of the
// helpers, so that tests can point them elsewhere.
#include <cstdint>
#include <ctime>

struct octstr;
struct proc;

#define ADR_DIR "/extdata/record/"
#define ADR_RECORD_LEN 241
#define ADR_KEEP 100
#define ADR_CLOCK_SET 1441036801L

void proc_module_vyk_accident_doubt_record_register();
proc *proc_vyk_accident_doubt_record_create();
int proc_vyk_accident_doubt_record_prepare(proc *p);

// The 12-letter name of a local time, or of six BCD bytes (one letter per
// nibble); out holds 13 bytes.
void adr_name_from_time(time_t t, char *out);
void adr_name_from_bcd(const uint8_t *bcd, char *out);
// Stores one record; 0 or -1. tick: the proc whose watchdog is fed, or null.
int adr_store(const char *dir, time_t t, const uint8_t *data, int len);
// The answer to a range query: the serial's two bytes, then the records of
// the open range (start, end), newest first, at most max taken; the 9-byte
// empty answer when none is found.
octstr *adr_query(const char *dir, const uint8_t *start, const uint8_t *end, int max,
                  const uint8_t *seq, proc *tick);
// Moves every ".tmp" record diff seconds on and renames it ".txt"; the number
// moved.
int adr_restamp(const char *dir, long diff, proc *tick);
