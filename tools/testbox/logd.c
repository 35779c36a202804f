/*
 * The log service stand-in: serves the FIFO /tmp/kxb/log_socket and keeps
 * every line in the box's log file (and, with --live, on the console).
 */
#include "tbox.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* a writer that never ends its line must not take the guest's memory */
#define LOGD_MAX_LINE (16u << 20)

static volatile sig_atomic_t logd_stop;

static void logd_on_term(int sig)
{
    (void)sig;
    logd_stop = 1;
}

static void logd_emit(int out, int console, const char *line, size_t len)
{
    if (write_all(out, line, len) < 0)
        fprintf(stderr, "testbox logd: write failed: %s\n", strerror(errno));
    if (console >= 0)
        write_all(console, line, len);
}

/*
 * Reads the FIFO and appends whole lines to the log file. The FIFO is held
 * open for reading and writing, so writers coming and going never end the
 * service and a new writer never blocks in open(). A line longer than one
 * read is put together before it is written.
 */
int logd_main(int argc, char **argv)
{
    int console = -1;
    int ready_fd = -1;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--console") == 0)
            console = open("/dev/console", O_WRONLY | O_NOCTTY | O_CLOEXEC);
        else if (strncmp(argv[i], "--ready-fd=", 11) == 0)
            ready_fd = atoi(argv[i] + 11);
    }
    mkdir("/tmp", 01777);
    if (mkdir(LOG_FIFO_DIR, 0755) < 0 && errno != EEXIST)
        die("cannot make %s: %s", LOG_FIFO_DIR, strerror(errno));
    unlink(LOG_FIFO);
    if (mkfifo(LOG_FIFO, 0666) < 0)
        die("cannot make %s: %s", LOG_FIFO, strerror(errno));
    chmod(LOG_FIFO, 0666);
    int fd = open(LOG_FIFO, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        die("cannot open %s: %s", LOG_FIFO, strerror(errno));
    int out = open(TB_LOG, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out < 0)
        die("cannot open %s: %s", TB_LOG, strerror(errno));

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = logd_on_term;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    signal(SIGPIPE, SIG_IGN);

    if (ready_fd >= 0) {
        write_all(ready_fd, "R", 1);
        close(ready_fd);
    }

    size_t cap = 65536, len = 0;
    char *buf = malloc(cap);
    if (!buf)
        die("out of memory");
    for (;;) {
        if (!logd_stop) {
            struct pollfd p = {.fd = fd, .events = POLLIN};
            int r = poll(&p, 1, -1);
            if (r < 0 && errno != EINTR)
                break;
        }
        /* read what is there; after the stop, drain until the FIFO is empty */
        for (;;) {
            if (cap - len < 4096) {
                /* a writer that never ends its line must not take the
                   guest's memory: past the limit its text goes out as it is
                   and the rest of the line follows it in the file */
                char *nb = cap < LOGD_MAX_LINE ? realloc(buf, cap * 2) : NULL;
                if (!nb) {
                    /* no room to join the line: write what we have */
                    logd_emit(out, console, buf, len);
                    len = 0;
                    continue;
                }
                buf = nb;
                cap *= 2;
            }
            ssize_t n = read(fd, buf + len, cap - len);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            len += (size_t)n;
            char *nl = memrchr(buf, '\n', len);
            if (nl) {
                size_t whole = (size_t)(nl - buf) + 1;
                logd_emit(out, console, buf, whole);
                memmove(buf, buf + whole, len - whole);
                len -= whole;
            }
        }
        if (logd_stop)
            break;
    }
    if (len > 0) {
        /* a last line without its end is kept too */
        buf[len++] = '\n';
        logd_emit(out, console, buf, len);
    }
    close(out);
    return 0;
}

