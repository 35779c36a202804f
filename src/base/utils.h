#pragma once
// Small services shared by the whole system: clocks and the six-byte BCD
// time, file digests and file-tree operations, durable file writes, the
// lookup of an input device, pool strings and the command runners.
//
// Results follow the system's rule: 0 for success, -1 for failure, null for
// "none", unless a function says otherwise.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

struct octstr;

// ---------------------------------------------------------------- clocks

// Six bytes of two BCD digits each; year is the last two digits.
struct bcd_time {
    uint8_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
};
static_assert(sizeof(bcd_time) == 6, "bcd_time is six bytes on the wire");

// Wall clock (local time, as the box's clock holds it) in seconds.
time_t time_get_sec(void);
// Wall clock in milliseconds: seconds * 1000 + microseconds / 1000.
uint64_t time_get_msec(void);
// Monotonic clock in seconds, nanoseconds included.
double time_get_sec_since_boot(void);
// The same clock in whole milliseconds (the deadlines of waits).
long time_get_msec_since_boot(void);
// Waits ms milliseconds; a signal ends the wait early with select's result.
int msleep(unsigned int ms);
// gmtime_r / localtime_r: 0, or -1 for null arguments or a failed conversion.
int vyk_gmtime(const time_t *timep, struct tm *result);
int vyk_localtime(const time_t *timep, struct tm *result);
// Fills bcd from a clock value (negative: now); 0, or -1 when it cannot.
int fillin_bcd_time(bcd_time *bcd, time_t seconds);
// The clock value of a BCD time, or -1 for null or a bad month or day.
time_t retrieve_bcd_time(const bcd_time *bcd);
// The n-th Fibonacci number for n in 1..25 (1, 1, 2, 3, ...), else 0.
int fibonacci(int n);
// Local time as "%y%m%d%H%M%S": a new pool string (sysbuf_put), or null.
char *time_get_string(void);

// ----------------------------------------------------------------- files

// MD5 of a file into digest[16]: 1, or 0 when the file cannot be opened or
// cannot be read to its end (no digest of half a file).
int file_md5_calc(const char *path, unsigned char *digest);
// MD5 of a block of memory into digest[16]: 1, or 0.
int md5_calc(const void *data, size_t len, unsigned char *digest);
// 1 when the file's MD5 equals the 16 bytes of digest, else 0.
int file_md5_check(const char *path, const octstr *digest);
// Creates every missing directory along path (the last one included).
int mkpath(const char *path, mode_t mode);
// 1 for a directory / regular file, not following symbolic links; else 0.
int is_dir(const char *path);
int is_file(const char *path);
// Removes a regular file, or everything below a directory (which stays).
// Symbolic links are neither followed nor removed.
int delete_file(const char *path);
// Moves a file or directory over whatever is at dst.
int move_file(const char *src, const char *dst);
// Descriptor of the first /dev/input device whose name starts with name.
int open_input_dev(const char *name, int flags);
// 1 when the path exists (also a dangling link); 0 otherwise and for null.
int util_file_exist(const char *path);
// Sum of the sizes of a directory's entries (not recursive); -1 on failure.
long get_dir_size(const char *path);
// The whole file as a new pool buffer with a NUL after the data; *len (when
// not null) gets the data length. Null when it cannot be read.
char *util_file_cat(const char *path, long *len);

// Durable writes: the data goes to a temporary file in the same directory,
// which is fsynced, renamed over path, and the directory fsynced, so that a
// power cut leaves either the old file or the new one, never part of one.
// The new file gets exactly mode (not filtered by the umask).
int file_write_atomic(const char *path, const void *data, size_t len, mode_t mode);
// Copies src to dst the same way; file_copy keeps src's permission bits and
// uses dst with ".tmp" appended as its temporary file.
int file_copy(const char *src, const char *dst);
int file_copy_atomic(const char *src, const char *dst, mode_t mode);
// The first half of file_write_atomic, for files that are put in place
// together: the data in a new temporary file beside path (path followed by
// "." and six letters or digits), with its mode and fsynced. Its name as a
// new pool string, or null. The caller renames it over path and then makes
// the renames durable with one fsync_dir.
char *file_write_temp(const char *path, const void *data, size_t len, mode_t mode);
// Makes dst another name of the file src, replacing dst atomically; 0, or -1
// with errno (for instance on a file system without hard links).
int file_link_over(const char *src, const char *dst);
// Removes the temporary files that an interrupted durable write of path left
// beside it (regular files named path followed by "." and six letters or
// digits). The number removed, or -1 when the directory cannot be read.
int file_remove_temps(const char *path);
// fsync of a directory, which makes the names created, renamed or removed in
// it durable: 0, or -1 with errno.
int fsync_dir(const char *dir);
// Files at names that others may reach (a sticky /tmp, a data directory)
// and that the program or a program it runs then writes or trusts.
struct stat;
// 1 when st is the program's own file: a regular file of its user that no
// one else may write (no group or other write bit) and that has no other
// name; else 0.
int file_is_own(const struct stat *st);
// Makes path anew as the program's own file: whatever stands there is
// removed (a link or FIFO unlinked, never followed; an empty directory
// removed), then the file is created exclusively, mode 0600, without
// following links, and checked on its descriptor with file_is_own. The
// descriptor (write only, close-on-exec), *st (when not null) the file's
// status, so that it can be told again later; -1 when it cannot be made so
// (a program meant to write there must then not run).
int file_make_own(const char *path, struct stat *st);
// Opens path for reading, without following a link or blocking, only when
// it is still the regular file made (same device and inode as made); the
// descriptor, or -1. The descriptor of file_make_own is to be held open
// until then: a file gone meanwhile could hand its inode to another.
int file_open_same(const char *path, const struct stat *made);
// Writes all len bytes, going on after short writes and EINTR: at offset off
// (pwrite), or at the file position when off is -1. len, or -1 with errno.
ssize_t write_all(int fd, const void *data, size_t len, off_t off = -1);

// ------------------------------------------------------- pool C strings
// Every string returned is a new pool buffer, freed with sysbuf_put.

char *util_str_copy(const char *s);
// a then b; a copy of b when a is null or empty.
char *util_str_cat(const char *a, const char *b);
// a, sep (when not null), b; a copy of b when a is null or empty.
char *util_str_cat_sep(const char *a, const char *b, const char *sep);
// 1 for null or "", else 0.
int util_str_isempty(const char *s);
// s (null: nothing) followed by n in decimal.
char *util_str_append_int(const char *s, long n);
// value as "0" and "1", most significant bit first, no leading zeros.
char *to_binary(unsigned long value);

// CRC-16/MCRF4XX (reflected 0x8408, initial 0xFFFF, no final XOR).
uint16_t crc16_calc(const void *data, size_t len);

// --------------------------------------------------------------- commands
// The shell runners execute "/bin/sh -c command": the text is shell syntax
// and must never carry outside input. Outside input (file names, addresses,
// versions from a peer) goes through the argument-vector runners below.

// Runs the command as system() does, with the way it ended logged; the raw
// wait status. Unlike system(), it leaves SIGINT's disposition alone.
int system_call_with_check(const char *command);
// Runs the command and kills it after seconds (always waiting the full
// time; below 1, waits for it to end); the raw wait status, or -1. Changes
// no signal disposition of the process (SIGCHLD must not be ignored).
int system_ex(const char *command, int seconds);

// Argument-vector runners: fork and execvp(file, argv) without a shell;
// argv is null-terminated, argv[0] the program's name. They return the
// program's raw wait status (>= 0), or -1 when it could not be run at all
// (fork or exec failed), so that a program's own exit status 1 and a
// missing program are told apart.
int run_process(const char *file, char *const argv[]);
// Starts the program with pipes to its standard input and output: *to_child
// and *from_child (either may be null: /dev/null then) get the parent's ends,
// close-on-exec. Returns the child's pid, or -1 when it could not be run.
pid_t run_process2(const char *file, char *const argv[], int *to_child, int *from_child);
// The same; merge_stderr non-zero (with from_child) sends its standard error
// into the same pipe, for a program whose errors are read with its output.
pid_t run_process2_merged(const char *file, char *const argv[], int *to_child, int *from_child,
                          int merge_stderr);
// Waits for a child of run_process2: its raw wait status, or -1.
int run_process_wait(pid_t pid);
// One line of output (without its newline, NUL-terminated); a non-zero
// return stops reading (the program still runs to its end).
typedef int (*run_process_line_cb)(const char *line, size_t len, void *ctx);
// Runs the program (standard input /dev/null) and hands every line of its
// standard output to cb; the raw wait status, or -1 when it could not run.
int run_process_lines(const char *file, char *const argv[], run_process_line_cb cb, void *ctx);
