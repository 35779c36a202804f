/*
 * tbox: the test box's own programs in one static binary (tbox.c chooses by
 * the name it is called as). What the files share.
 */
#ifndef TBOX_H
#define TBOX_H

#define _GNU_SOURCE
#include <stddef.h>
#include <sys/types.h>

/* Paths inside the box root. */
#define TB_DIR "/run/testbox.d"
#define TB_JOURNAL TB_DIR "/journal"
#define TB_LOG TB_DIR "/log"
#define TB_FAIL_DIR TB_DIR "/fail"
#define TB_IP_DIR TB_DIR "/ip"
#define TB_INSTALLER_VERSION TB_DIR "/installer_version"
#define TB_INSTALLER_MODE TB_DIR "/installer_mode"
#define TB_REAL_DIR "/usr/libexec/testbox/real"
#define TB_SELF "/usr/libexec/testbox/tbox"
#define LOG_FIFO_DIR "/tmp/kxb"
#define LOG_FIFO LOG_FIFO_DIR "/log_socket"

/* Paths of the guest (outside the box root). */
#define GUEST_BOX "/box"
#define GUEST_OUT "/out"
#define GUEST_SETUP "/setup.sh"

/* tbox.c: helpers of every program */
__attribute__((noreturn, format(printf, 1, 2))) void die(const char *fmt, ...);
int write_all(int fd, const char *buf, size_t len);
/* a whole small file, malloc'ed and NUL-terminated, or NULL */
char *read_file(const char *path, size_t *lenp);
/* milliseconds on the monotonic clock: the command may set the wall clock */
long long mono_ms(void);
/* runs path with argv and waits: its exit status, 127 when it could not be
 * run, 128 + signal, fail when it could not be started or waited for */
int run_wait(const char *path, char *const argv[], int fail);
/* waits until a terminal has sent what was written to it, a few seconds at most */
void drain_tty(int fd);

/* journal.c: the command journal, the fail control and the plain stand-ins */
int standin_enter(const char *name, int argc, char **argv);
__attribute__((noreturn)) void exec_real(const char *name, char **argv);
int standin_plain(const char *name, int argc, char **argv);
int standin_installer(int argc, char **argv);
int standin_labtool_rx(int argc, char **argv);

/* ip.c */
int standin_ip(int argc, char **argv);

/* logd.c */
int logd_main(int argc, char **argv);

/* init.c: PID 1 of the guest */
int init_main(void);

/* box.c: PID 1 of the box, in its own PID and mount namespaces */
struct boxcfg {
    char **argv;
    char **env;
    char cwd[4096];
    int live;
    int log_echo; /* copy the log service's lines to the console */
};
/* Starts the box; out_fd takes the command's output unless live, ctl_fd the
   box's reports to init. Returns the box's process id in init's view. */
pid_t box_start(const struct boxcfg *c, int out_fd, int ctl_fd);
/* the box's PID 1, run by box_start from the box root's copy of tbox */
int box_main(int argc, char **argv);

#endif
