/*
 * PID 1 of the guest: runs the box set-up script, starts the box (box.c) in
 * namespaces of its own, carries the command's output and the runner's
 * signals across, and hands the command's status back to the runner through
 * the writable share, which the box itself never sees.
 */
#include "tbox.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

/* Splits a NUL-separated file into a NULL-terminated vector. */
static char **split_nul(char *buf, size_t len)
{
    size_t n = 0;
    for (size_t i = 0; i < len; i++)
        if (buf[i] == 0)
            n++;
    char **v = calloc(n + 1, sizeof *v);
    if (!v)
        return NULL;
    size_t k = 0;
    for (size_t i = 0; i < len && k < n;) {
        v[k++] = buf + i;
        i += strlen(buf + i) + 1;
    }
    v[k] = NULL;
    return v;
}

/*
 * What the box is doing, for the runner to name when it has to cut the
 * guest off; one line, replaced at every step.
 */
static void phase(const char *what)
{
    int fd = open(GUEST_OUT "/phase", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    write_all(fd, what, strlen(what));
    write_all(fd, "\n", 1);
    close(fd);
}

static void report(int status, const char *why)
{
    if (why)
        fprintf(stderr, "testbox: %s\n", why);
    int fd = open(GUEST_OUT "/status", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        char b[32];
        int n = snprintf(b, sizeof b, "%d\n", status);
        write_all(fd, b, (size_t)n);
        fsync(fd);
        close(fd);
    }
}

/*
 * What was written to the serial console may still sit in the UART's buffer,
 * which powering off would drop: the box's own reasons, the log service's
 * lines with --live.
 */
static void drain_console(void)
{
    int fd = open("/dev/ttyS0", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    drain_tty(fd);
    close(fd);
}

__attribute__((noreturn)) static void power_off(void)
{
    drain_console();
    sync();
    reboot(RB_POWER_OFF);
    for (;;)
        pause();
}

__attribute__((noreturn)) static void fail(const char *why)
{
    report(125, why);
    power_off();
}

static int run_script(const char *step)
{
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", GUEST_SETUP, step, (char *)NULL);
        _exit(127);
    }
    int st = 0;
    for (;;) {
        pid_t w = waitpid(-1, &st, 0);
        if (w == pid)
            break;
        if (w < 0 && errno != EINTR)
            return -1;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

static int load_config(struct boxcfg *c)
{
    size_t len;
    char *a = read_file(GUEST_OUT "/argv", &len);
    if (!a || len == 0)
        return -1;
    c->argv = split_nul(a, len);
    char *e = read_file(GUEST_OUT "/env", &len);
    if (!e)
        return -1;
    c->env = split_nul(e, len);
    char *w = read_file(GUEST_OUT "/cwd", NULL);
    snprintf(c->cwd, sizeof c->cwd, "%s", w && *w ? w : "/");
    c->cwd[strcspn(c->cwd, "\n")] = 0;
    c->live = access(GUEST_OUT "/live", F_OK) == 0;
    c->log_echo = c->live && access(GUEST_OUT "/no-log-echo", F_OK) != 0;
    return c->argv && c->env && c->argv[0] ? 0 : -1;
}

/* The runner asks for a signal to the command by writing its number here. */
static int pending_signal(void)
{
    char *s = read_file(GUEST_OUT "/signal", NULL);
    if (!s)
        return 0;
    int sig = atoi(s);
    free(s);
    unlink(GUEST_OUT "/signal");
    return sig > 0 && sig < NSIG ? sig : 0;
}

static void on_child(int sig)
{
    (void)sig;
}

/* The box's reports, one per line: "ended STATUS", then "left" when
   processes stuck in the kernel outlived their SIGKILL. */
struct box_reports {
    char buf[128];
    size_t len;
    int status; /* the command's, -1 until it has ended */
    int left;
};

static void read_reports(int fd, struct box_reports *r, int *open_fd)
{
    ssize_t n = read(fd, r->buf + r->len, sizeof r->buf - 1 - r->len);
    if (n <= 0) {
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            close(fd);
            *open_fd = -1;
        }
        return;
    }
    r->len += (size_t)n;
    r->buf[r->len] = 0;
    char *nl;
    while ((nl = strchr(r->buf, '\n'))) {
        *nl = 0;
        if (strncmp(r->buf, "ended ", 6) == 0 && r->status < 0) {
            int st = atoi(r->buf + 6);
            r->status = st >= 0 && st <= 255 ? st : 125;
            phase("stopping what the command left behind");
        } else if (strcmp(r->buf, "left") == 0) {
            r->left = 1;
        }
        size_t used = (size_t)(nl - r->buf) + 1;
        memmove(r->buf, nl + 1, r->len - used + 1);
        r->len -= used;
    }
    if (r->len == sizeof r->buf - 1)
        r->len = 0; /* no line is that long */
}

int init_main(void)
{
    /* the guest's own mounts, before anything else */
    mkdir("/proc", 0755);
    mkdir("/sys", 0755);
    mkdir("/dev", 0755);
    mount("proc", "/proc", "proc", 0, NULL);
    mount("sysfs", "/sys", "sysfs", 0, NULL);
    mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
    setenv("PATH", "/bin:/sbin", 1);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_child; /* no SA_RESTART: a child's end ends a wait */
    sa.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, NULL);
    signal(SIGPIPE, SIG_IGN);

    int st = run_script("setup");
    /* Nothing in the box may reach the guest's real /sys (its power/state
       would suspend the guest for good): the box has its plain-file tree. */
    umount2("/sys", MNT_DETACH);
    if (st != 0) {
        char why[64];
        snprintf(why, sizeof why, "box set-up failed (%d)", st);
        /* the share may be missing when set-up failed early */
        fail(why);
    }
    struct boxcfg cfg;
    if (load_config(&cfg) < 0)
        fail("no command was given to the box");

    /* Without --live the command's output comes through a pipe: the box
       holds nothing of the share. */
    int out[2] = {-1, -1}, ctl[2];
    int output = -1;
    if (!cfg.live) {
        output = open(GUEST_OUT "/output", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (output < 0 || pipe2(out, O_CLOEXEC) < 0)
            fail("cannot carry the command's output");
    }
    if (pipe2(ctl, O_CLOEXEC) < 0)
        fail("cannot talk to the box");
    phase("running the command");
    pid_t box = box_start(&cfg, out[1], ctl[1]);
    if (out[1] >= 0)
        close(out[1]);
    close(ctl[1]);
    if (box < 0)
        fail("the box did not start");

    struct box_reports rep = {.status = -1};
    int box_status = -1;
    long long give_up = 0; /* set once the box has ended, or cannot */
    char buf[65536];
    for (;;) {
        struct pollfd p[2] = {{.fd = out[0], .events = POLLIN}, {.fd = ctl[0], .events = POLLIN}};
        int r = poll(p, 2, 200);
        if (r > 0 && out[0] >= 0 && p[0].revents) {
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n > 0) {
                write_all(output, buf, (size_t)n);
            } else if (n == 0 || errno != EINTR) {
                close(out[0]);
                out[0] = -1;
            }
        }
        if (r > 0 && ctl[0] >= 0 && p[1].revents)
            read_reports(ctl[0], &rep, &ctl[0]);
        int ws;
        pid_t w;
        while ((w = waitpid(-1, &ws, WNOHANG)) > 0) {
            if (w == box) {
                box_status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
                box = -1;
                /* every writer of the output is gone with the box */
                if (!give_up)
                    give_up = mono_ms() + 5000;
            }
        }
        if (rep.left && !give_up)
            give_up = mono_ms() + 3000;
        if (box < 0 && out[0] < 0)
            break;
        if (give_up && mono_ms() >= give_up)
            break;
        int sig = pending_signal();
        if (sig && box > 0)
            kill(box, sig);
    }
    int status = rep.status >= 0 ? rep.status : box_status >= 0 ? box_status : 125;
    if (rep.status < 0)
        phase("stopping what the command left behind");
    phase("finishing");
    run_script("finish");
    phase("powering off");
    report(status, NULL);
    power_off();
}
