/*
 * The box: PID 1 of a PID and mount namespace of its own, whose root is the
 * box root. The guest's init, its root (the initramfs) and the 9p shares of
 * this machine are not in it: no /proc entry, open descriptor or ".." leads
 * there. It runs the log service and the command, reaps every orphan, and
 * when the command ends stops what it left behind and lets the log service
 * drain; its exit status is the command's.
 */
#include "tbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

/* The guest's own trees, which stay behind in init's mount namespace. */
static const char *const guest_only[] = {GUEST_OUT, "/host", "/tb", "/proc", "/dev", "/sys"};

/*
 * Raw port and memory access (/dev/mem, /dev/port, iopl) would reach the
 * emulated devices, the 9p transport among them, behind the kernel's back,
 * and a loaded module is kernel code: the box has neither.
 */
static const int dropped_caps[] = {CAP_SYS_RAWIO, CAP_SYS_MODULE};

static int drop_caps(void)
{
    struct __user_cap_header_struct h = {.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    struct __user_cap_data_struct d[_LINUX_CAPABILITY_U32S_3];
    if (syscall(SYS_capget, &h, d) < 0)
        return -1;
    for (size_t i = 0; i < sizeof dropped_caps / sizeof dropped_caps[0]; i++) {
        int c = dropped_caps[i];
        if (prctl(PR_CAPBSET_DROP, c, 0, 0, 0) < 0)
            return -1;
        unsigned bit = 1u << (c % 32);
        d[c / 32].effective &= ~bit;
        d[c / 32].permitted &= ~bit;
        d[c / 32].inheritable &= ~bit;
    }
    return syscall(SYS_capset, &h, d) < 0 ? -1 : 0;
}

/* In the new mount namespace: the box root becomes "/" and nothing else stays. */
static int enter_box_root(void)
{
    const char *what = "make the mounts private";
    if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) < 0)
        goto fail;
    for (size_t i = 0; i < sizeof guest_only / sizeof guest_only[0]; i++)
        umount2(guest_only[i], MNT_DETACH); /* the guest's /sys is gone already */
    /* The initramfs cannot be pivoted away from; the box root is moved over
       it instead, and ".." at the box root stays there. */
    what = "move the box root over the guest's";
    if (chdir(GUEST_BOX) < 0 || mount(GUEST_BOX, "/", NULL, MS_MOVE, NULL) < 0)
        goto fail;
    what = "enter the box root";
    if (chroot(".") < 0 || chdir("/") < 0)
        goto fail;
    /* a /proc of the box's own processes */
    what = "mount the box's /proc";
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, NULL) < 0)
        goto fail;
    return 0;
fail:
    fprintf(stderr, "testbox: cannot %s: %s\n", what, strerror(errno));
    return -1;
}

/* The standard descriptors from the box's own /dev, and no other but keep. */
static void own_descriptors(int keep1, int keep2)
{
    int in = open("/dev/null", O_RDONLY);
    int con = open("/dev/console", O_WRONLY | O_NOCTTY);
    if (in >= 0 && in != 0) {
        dup2(in, 0);
        close(in);
    }
    if (con >= 0) {
        dup2(con, 1);
        dup2(con, 2);
        if (con > 2)
            close(con);
    }
    for (int fd = 3; fd < 1024; fd++)
        if (fd != keep1 && fd != keep2)
            close(fd);
}

pid_t box_start(const struct boxcfg *c, int out_fd, int ctl_fd)
{
    pid_t pid = (pid_t)syscall(SYS_clone, CLONE_NEWPID | CLONE_NEWNS | SIGCHLD, NULL, NULL, NULL, NULL);
    if (pid != 0)
        return pid;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    if (enter_box_root() < 0)
        _exit(125);
    own_descriptors(out_fd, ctl_fd);
    if (drop_caps() < 0) {
        fprintf(stderr, "testbox: cannot drop capabilities: %s\n", strerror(errno));
        _exit(125);
    }
    /* The box's PID 1 runs from the box's own copy of this program, so that
       not even its executable is a file of the guest. */
    if (out_fd >= 0)
        fcntl(out_fd, F_SETFD, 0);
    fcntl(ctl_fd, F_SETFD, 0);
    size_t n = 0;
    while (c->argv[n])
        n++;
    char **args = calloc(n + 8, sizeof *args);
    char o[32], k[32], w[4096 + 8];
    if (!args)
        _exit(125);
    size_t a = 0;
    args[a++] = "boxinit";
    snprintf(o, sizeof o, "--out=%d", out_fd);
    snprintf(k, sizeof k, "--ctl=%d", ctl_fd);
    snprintf(w, sizeof w, "--cwd=%s", c->cwd);
    args[a++] = o;
    args[a++] = k;
    args[a++] = w;
    if (c->live)
        args[a++] = "--live";
    if (c->log_echo)
        args[a++] = "--log-echo";
    args[a++] = "--";
    for (size_t i = 0; i < n; i++)
        args[a++] = c->argv[i];
    args[a] = NULL;
    execve(TB_SELF, args, c->env);
    fprintf(stderr, "testbox: cannot run the box's init %s: %s\n", TB_SELF, strerror(errno));
    _exit(125);
}

/* ------------------------------------------------------------ the box's init */

static pid_t start_logd(int echo)
{
    int p[2];
    if (pipe(p) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        char rfd[32];
        snprintf(rfd, sizeof rfd, "--ready-fd=%d", p[1]);
        char *args[] = {"logd", rfd, echo ? "--console" : NULL, NULL};
        char *env[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", NULL};
        execve(TB_SELF, args, env);
        _exit(127);
    }
    close(p[1]);
    char ch;
    ssize_t n;
    do
        n = read(p[0], &ch, 1);
    while (n < 0 && errno == EINTR);
    close(p[0]);
    return n == 1 ? pid : -1;
}

static pid_t start_command(char **argv, const char *cwd, int live, int out_fd)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    for (int s = 1; s < NSIG; s++)
        signal(s, SIG_DFL);
    int in = open("/dev/null", O_RDONLY);
    int out;
    if (live) {
        out = open("/dev/ttyS0", O_RDWR);
        if (out >= 0) {
            ioctl(out, TIOCSCTTY, 1);
            tcsetpgrp(out, getpid());
        }
    } else {
        out = dup(out_fd);
    }
    if (in < 0 || out < 0)
        _exit(125);
    if (live) {
        /*
         * The exit of a terminal's session leader hangs the terminal up,
         * which drops what the UART has not sent yet: the command's last
         * lines. So this process stays the session leader, the command runs
         * as its child in the same (foreground) process group, and this one
         * lets the terminal drain before it ends with the command's status.
         */
        static const int passed_on[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU};
        for (size_t i = 0; i < sizeof passed_on / sizeof passed_on[0]; i++)
            signal(passed_on[i], SIG_IGN);
        pid_t child = fork();
        if (child < 0)
            _exit(125);
        if (child > 0) {
            int ws;
            while (waitpid(child, &ws, 0) < 0)
                if (errno != EINTR)
                    _exit(125);
            drain_tty(out);
            _exit(WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws));
        }
        for (size_t i = 0; i < sizeof passed_on / sizeof passed_on[0]; i++)
            signal(passed_on[i], SIG_DFL);
    }
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    if (in > 2)
        close(in);
    if (out > 2)
        close(out);
    if (chdir(cwd) < 0) {
        fprintf(stderr, "testbox: cannot change to %s: %s\n", cwd, strerror(errno));
        _exit(125);
    }
    execvp(argv[0], argv);
    fprintf(stderr, "testbox: cannot run %s: %s\n", argv[0], strerror(errno));
    _exit(errno == ENOENT ? 127 : 126);
}

/* Signals every process of the box but its init and the one spared; returns
   how many there were. */
static int signal_all_but(pid_t spared, int sig)
{
    int n = 0;
    DIR *d = opendir("/proc");
    if (!d)
        return 0;
    struct dirent *e;
    while ((e = readdir(d))) {
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        if (*end || pid <= 1 || pid == spared)
            continue;
        /* a zombie has no command line, and only waits to be reaped */
        char path[64];
        snprintf(path, sizeof path, "/proc/%ld/cmdline", pid);
        size_t len = 0;
        char *cl = read_file(path, &len);
        free(cl);
        if (len == 0)
            continue;
        if (kill((pid_t)pid, sig) == 0)
            n++;
    }
    closedir(d);
    return n;
}

/* Reaps children until none is left or the time is up; returns 0 when none is left. */
static int reap_all(long long deadline_ms)
{
    for (;;) {
        pid_t w = waitpid(-1, NULL, WNOHANG);
        if (w > 0)
            continue;
        if (w < 0 && errno == ECHILD)
            return 0;
        if (mono_ms() >= deadline_ms)
            return -1;
        usleep(50000);
    }
}

static volatile sig_atomic_t got_child, forward_sig;
static void on_child(int sig)
{
    (void)sig;
    got_child = 1;
}
static void on_forward(int sig)
{
    forward_sig = sig;
}

static void tell_init(int ctl, const char *what)
{
    if (write_all(ctl, what, strlen(what)) < 0)
        fprintf(stderr, "testbox: cannot report to init: %s\n", strerror(errno));
}

int box_main(int argc, char **argv)
{
    int out_fd = -1, ctl = -1, live = 0, echo = 0;
    const char *cwd = "/";
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--"); i++) {
        if (strncmp(argv[i], "--out=", 6) == 0)
            out_fd = atoi(argv[i] + 6);
        else if (strncmp(argv[i], "--ctl=", 6) == 0)
            ctl = atoi(argv[i] + 6);
        else if (strncmp(argv[i], "--cwd=", 6) == 0)
            cwd = argv[i] + 6;
        else if (strcmp(argv[i], "--live") == 0)
            live = 1;
        else if (strcmp(argv[i], "--log-echo") == 0)
            echo = 1;
    }
    if (i + 1 >= argc || ctl < 0 || (!live && out_fd < 0))
        die("boxinit: no command");
    char **cmd_argv = argv + i + 1;
    fcntl(ctl, F_SETFD, FD_CLOEXEC);
    if (out_fd >= 0)
        fcntl(out_fd, F_SETFD, FD_CLOEXEC);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_child; /* no SA_RESTART: a signal ends the wait */
    sa.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, NULL);
    /* the runner's signals, sent by the guest's init, go on to the command */
    sa.sa_handler = on_forward;
    sa.sa_flags = 0;
    static const int forwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};
    for (size_t k = 0; k < sizeof forwarded / sizeof forwarded[0]; k++)
        sigaction(forwarded[k], &sa, NULL);
    signal(SIGPIPE, SIG_IGN);

    pid_t logd = start_logd(echo);
    if (logd < 0) {
        fprintf(stderr, "testbox: the log service did not start\n");
        return 125;
    }
    pid_t cmd = start_command(cmd_argv, cwd, live, out_fd);
    if (out_fd >= 0)
        close(out_fd);
    if (cmd < 0) {
        fprintf(stderr, "testbox: cannot start the command: %s\n", strerror(errno));
        return 125;
    }
    int status = -1;
    /* reap everything; the command's own status is the box's result */
    for (;;) {
        int ws;
        pid_t w = waitpid(-1, &ws, WNOHANG);
        if (w == cmd) {
            status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
            break;
        }
        if (w == logd)
            logd = -1;
        if (w > 0)
            continue;
        int sig = forward_sig;
        if (sig) {
            forward_sig = 0;
            kill(-cmd, sig);
        }
        if (!got_child)
            usleep(200000);
        got_child = 0;
    }
    char line[32];
    snprintf(line, sizeof line, "ended %d\n", status);
    tell_init(ctl, line);
    /* whatever the command left behind goes; the log service drains last */
    signal_all_but(logd, SIGTERM);
    long long until = mono_ms() + 2000;
    while (signal_all_but(logd, 0) > 0 && mono_ms() < until) {
        usleep(100000);
        while (waitpid(-1, NULL, WNOHANG) > 0)
            ;
    }
    signal_all_but(logd, SIGKILL);
    if (logd > 0)
        kill(logd, SIGTERM);
    /* a process stuck in the kernel must not hold the box up: the command's
       status and the box's files still go back */
    if (reap_all(mono_ms() + 10000) < 0) {
        if (logd > 0)
            kill(logd, SIGKILL);
        fprintf(stderr, "testbox: processes left that did not end\n");
        tell_init(ctl, "left\n");
    }
    return status;
}
