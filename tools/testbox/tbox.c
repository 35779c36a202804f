/*
 * tbox: the test box's own programs in one static binary, chosen by the name
 * it is called as.
 *
 *   init       PID 1 of the guest (init.c): runs the box set-up script, starts
 *              the box (box.c) and reports the command's status
 *   logd       log service stand-in (logd.c): serves the FIFO /tmp/kxb/log_socket
 *   reboot, installer_linux, ifup, ifdown, iptables, gateway.sh, vpnstart.sh
 *              stand-ins (journal.c), and ip (ip.c); each appends its command
 *              line to the command journal
 *
 * Built statically so that it runs in the initramfs as well as in the box root.
 */
#include "tbox.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

void die(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("tbox: ", stderr);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    exit(125);
}

int write_all(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        buf += n;
        len -= (size_t)n;
    }
    return 0;
}

/* Reads a whole small file; returns a malloc'ed, NUL-terminated buffer or NULL. */
char *read_file(const char *path, size_t *lenp)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return NULL;
    size_t cap = 4096, len = 0;
    char *buf = malloc(cap + 1);
    if (!buf) {
        close(fd);
        return NULL;
    }
    for (;;) {
        if (len == cap) {
            char *nb = realloc(buf, cap * 2 + 1);
            if (!nb) {
                free(buf);
                close(fd);
                return NULL;
            }
            buf = nb;
            cap *= 2;
        }
        ssize_t n = read(fd, buf + len, cap - len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            free(buf);
            close(fd);
            return NULL;
        }
        if (n == 0)
            break;
        len += (size_t)n;
    }
    close(fd);
    buf[len] = 0;
    if (lenp)
        *lenp = len;
    return buf;
}


long long mono_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int run_wait(const char *path, char *const argv[], int fail)
{
    pid_t pid = fork();
    if (pid < 0)
        return fail;
    if (pid == 0) {
        execv(path, argv);
        fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], path, strerror(errno));
        _exit(127);
    }
    int st;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            return fail;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

static void on_alarm(int sig)
{
    (void)sig;
}

void drain_tty(int fd)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm; /* no SA_RESTART: the alarm ends the wait */
    sigaction(SIGALRM, &sa, NULL);
    alarm(5);
    tcdrain(fd);
    alarm(0);
}

int main(int argc, char **argv)
{
    const char *name = strrchr(argv[0], '/');
    name = name ? name + 1 : argv[0];
    if (getpid() == 1 && strcmp(name, "init") == 0)
        return init_main();
    if (strcmp(name, "tbox") == 0 && argc > 1) {
        argv++;
        argc--;
        name = argv[0];
    }
    if (strcmp(name, "boxinit") == 0 && getpid() == 1)
        return box_main(argc, argv);
    if (strcmp(name, "logd") == 0)
        return logd_main(argc, argv);
    if (strcmp(name, "ip") == 0)
        return standin_ip(argc, argv);
    if (strcmp(name, "installer_linux") == 0)
        return standin_installer(argc, argv);
    if (strcmp(name, "reboot") == 0 || strcmp(name, "ifup") == 0 || strcmp(name, "ifdown") == 0 ||
        strcmp(name, "iptables") == 0 || strcmp(name, "gateway.sh") == 0 ||
        strcmp(name, "vpnstart.sh") == 0)
        return standin_plain(name, argc, argv);
    if (strcmp(name, "wlantest.sh") == 0 || strcmp(name, "labtool_tx") == 0 ||
        strcmp(name, "labtool_tx_stop") == 0 || strcmp(name, "labtool_rx_stop") == 0)
        return standin_plain(name, argc, argv);
    if (strcmp(name, "labtool_rx") == 0)
        return standin_labtool_rx(argc, argv);
    if (strcmp(name, "journal") == 0 && argc > 1)
        return standin_plain(argv[1], argc - 1, argv + 1);
    fprintf(stderr, "tbox: unknown program \"%s\"\n", name);
    return 127;
}
