/*
 * tbox: the test box's own programs in one static binary.
 *
 *   init       PID 1 of the guest: runs the box set-up script, the log service
 *              and the command, reaps orphans and reports the command's status
 *   logd       log service stand-in: serves the FIFO /tmp/kxb/log_socket
 *   reboot, installer_linux, ip, ifup, ifdown, iptables, gateway.sh, vpnstart.sh
 *              stand-ins, chosen by the name they are called as; each appends
 *              its command line to the command journal
 *
 * Built statically so that it runs in the initramfs as well as in the box root.
 */
#define _GNU_SOURCE
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

/* Paths inside the box root. */
#define TB_DIR "/run/testbox.d"
#define TB_JOURNAL TB_DIR "/journal"
#define TB_LOG TB_DIR "/log"
#define TB_FAIL_DIR TB_DIR "/fail"
#define TB_IP_DIR TB_DIR "/ip"
#define TB_INSTALLER_VERSION TB_DIR "/installer_version"
#define TB_REAL_DIR "/usr/libexec/testbox/real"
#define LOG_FIFO_DIR "/tmp/kxb"
#define LOG_FIFO LOG_FIFO_DIR "/log_socket"
#define LOGD_MAX_LINE (16u << 20)

/* Paths of the guest (outside the box root). */
#define GUEST_BOX "/box"
#define GUEST_OUT "/out"
#define GUEST_SETUP "/setup.sh"

static void die(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("tbox: ", stderr);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    exit(125);
}

static int write_all(int fd, const char *buf, size_t len)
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
static char *read_file(const char *path, size_t *lenp)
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

/* ---------------------------------------------------------------- journal */

struct strbuf {
    char *p;
    size_t len, cap;
};

static void sb_add(struct strbuf *sb, const char *s, size_t n)
{
    if (sb->len + n + 1 > sb->cap) {
        size_t cap = sb->cap ? sb->cap : 256;
        while (sb->len + n + 1 > cap)
            cap *= 2;
        char *np = realloc(sb->p, cap);
        if (!np)
            die("out of memory");
        sb->p = np;
        sb->cap = cap;
    }
    memcpy(sb->p + sb->len, s, n);
    sb->len += n;
    sb->p[sb->len] = 0;
}

static void sb_puts(struct strbuf *sb, const char *s) { sb_add(sb, s, strlen(s)); }

/*
 * Quotes one argument the way a POSIX shell (bash for $'..') reads it back:
 * plain words as they are, others in single quotes, and words with control
 * characters in $'..' with escapes, so that a journal line never spans lines.
 */
static void sb_quote(struct strbuf *sb, const char *a)
{
    int plain = *a != 0, ctrl = 0;
    for (const unsigned char *c = (const unsigned char *)a; *c; c++) {
        if (*c < 0x20 || *c == 0x7f)
            ctrl = 1;
        if (!(isalnum(*c) || strchr("_@%+=:,./-", *c)))
            plain = 0;
    }
    if (plain) {
        sb_puts(sb, a);
    } else if (!ctrl) {
        sb_puts(sb, "'");
        for (const char *c = a; *c; c++) {
            if (*c == '\'')
                sb_puts(sb, "'\\''");
            else
                sb_add(sb, c, 1);
        }
        sb_puts(sb, "'");
    } else {
        sb_puts(sb, "$'");
        for (const unsigned char *c = (const unsigned char *)a; *c; c++) {
            char esc[8];
            switch (*c) {
            case '\n': sb_puts(sb, "\\n"); break;
            case '\t': sb_puts(sb, "\\t"); break;
            case '\r': sb_puts(sb, "\\r"); break;
            case '\\': sb_puts(sb, "\\\\"); break;
            case '\'': sb_puts(sb, "\\'"); break;
            default:
                if (*c < 0x20 || *c == 0x7f) {
                    snprintf(esc, sizeof esc, "\\x%02x", *c);
                    sb_puts(sb, esc);
                } else {
                    sb_add(sb, (const char *)c, 1);
                }
            }
        }
        sb_puts(sb, "'");
    }
}

/* The journal's text of one call: the stand-in's name, then its arguments. */
static char *command_text(const char *name, int argc, char **argv)
{
    struct strbuf sb = {0};
    sb_quote(&sb, name);
    for (int i = 1; i < argc; i++) {
        sb_puts(&sb, " ");
        sb_quote(&sb, argv[i]);
    }
    return sb.p;
}

/* Appends one line with one write under an exclusive lock. */
static void journal_append(const char *text)
{
    int fd = open(TB_JOURNAL, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "testbox: cannot open %s: %s\n", TB_JOURNAL, strerror(errno));
        return;
    }
    size_t n = strlen(text);
    char *line = malloc(n + 2);
    if (line) {
        memcpy(line, text, n);
        line[n] = '\n';
        flock(fd, LOCK_EX);
        if (write_all(fd, line, n + 1) < 0)
            fprintf(stderr, "testbox: journal write failed: %s\n", strerror(errno));
        flock(fd, LOCK_UN);
        free(line);
    }
    close(fd);
}

/*
 * The fail control of a stand-in: TB_FAIL_DIR/<name> holds lines
 * "STATUS [#COUNT] [TEXT]"; the first line whose TEXT occurs in the call's
 * journal text (a line without TEXT matches every call) makes the call fail
 * with STATUS. A line with "#COUNT" fails that many matching calls and is then
 * spent (the file is rewritten under a lock, so concurrent calls count once
 * each). Returns -1 when the call is to go on normally.
 */
static int fail_status(const char *name, const char *text)
{
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/%s", TB_FAIL_DIR, name);
    int lfd = open(path, O_RDWR | O_CLOEXEC);
    if (lfd < 0)
        return -1;
    flock(lfd, LOCK_EX);
    size_t len = 0;
    char *buf = read_file(path, &len);
    char *orig = buf ? strdup(buf) : NULL;
    if (!buf || !orig) {
        free(buf);
        free(orig);
        close(lfd);
        return -1;
    }
    int status = -1;
    int any_line = 0;
    long count = -1;            /* the matching line's count, -1: none */
    size_t line_off = 0, line_end = 0;
    char *save = NULL;
    for (char *line = strtok_r(buf, "\n", &save); line; line = strtok_r(NULL, "\n", &save)) {
        char *start = line;
        char *end;
        while (*line == ' ')
            line++;
        if (!*line)
            continue;
        any_line = 1;
        long v = strtol(line, &end, 10);
        if (end == line)
            v = 1;
        while (*end == ' ')
            end++;
        long n = -1;
        if (*end == '#' && isdigit((unsigned char)end[1])) {
            n = strtol(end + 1, &end, 10);
            while (*end == ' ')
                end++;
            if (n <= 0)
                continue; /* spent */
        }
        if (!*end || strstr(text, end)) {
            status = (int)(v & 0xff);
            count = n;
            line_off = (size_t)(start - buf);
            line_end = line_off + strlen(start);
            break;
        }
    }
    if (!any_line)
        status = 1; /* an empty file fails every call with status 1 */
    if (count > 0) {
        /* the line again with one call fewer, or without it once spent */
        char *hash = strchr(orig + line_off, '#');
        char *after = hash ? hash + 1 : orig + line_off;
        while (isdigit((unsigned char)*after))
            after++;
        FILE *f = fdopen(dup(lfd), "w");
        if (f && ftruncate(lfd, 0) == 0) {
            fwrite(orig, 1, line_off, f);
            if (count > 1) {
                fwrite(orig + line_off, 1, (size_t)(hash - (orig + line_off)), f);
                fprintf(f, "#%ld", count - 1);
                fwrite(after, 1, (size_t)(orig + line_end - after), f);
            } else {
                fputs("0 #0", f);
            }
            fwrite(orig + line_end, 1, len - line_end, f);
        }
        if (f)
            fclose(f);
    }
    free(buf);
    free(orig);
    close(lfd);
    return status;
}

/* Journals the call and applies the fail control; returns the fail status or -1. */
static int standin_enter(const char *name, int argc, char **argv)
{
    char *text = command_text(name, argc, argv);
    journal_append(text);
    int st = fail_status(name, text);
    free(text);
    if (st >= 0)
        fprintf(stderr, "%s: failing as the test box was told to\n", name);
    return st;
}

static void exec_real(const char *name, char **argv)
{
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/%s", TB_REAL_DIR, name);
    execv(path, argv);
    fprintf(stderr, "%s: cannot run %s: %s\n", name, path, strerror(errno));
    exit(127);
}

/* ---------------------------------------------------------------- simple stand-ins */

static int standin_plain(const char *name, int argc, char **argv)
{
    int st = standin_enter(name, argc, argv);
    return st >= 0 ? st : 0;
}

static int standin_installer(int argc, char **argv)
{
    int st = standin_enter("installer_linux", argc, argv);
    if (st >= 0)
        return st;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-v") == 0) {
            char *v = read_file(TB_INSTALLER_VERSION, NULL);
            const char *ver = "V1.0.0";
            if (v) {
                v[strcspn(v, "\r\n")] = 0;
                if (*v)
                    ver = v;
            }
            printf("installer_linux version %s\n", ver);
            free(v);
            return 0;
        }
    }
    return 0;
}

/* ---------------------------------------------------------------- ip stand-in */

/*
 * vcan takes no CAN controller settings, and a stock kernel has no J1939
 * switch on links; the stand-in keeps those in a per-interface state file
 * (key=value lines) and hands everything else to the real ip.
 */
struct ipstate {
    char bitrate[32];
    char sample_point[32];
    char listen_only[8];
    char j1939[8];
    char j1939_addrs[256];
    int restarts;
};

static int valid_ifname(const char *n)
{
    size_t l = strlen(n);
    if (l == 0 || l >= IFNAMSIZ || strchr(n, '/') || strcmp(n, ".") == 0 || strcmp(n, "..") == 0)
        return 0;
    return 1;
}

static void ipstate_load(const char *ifname, struct ipstate *s)
{
    memset(s, 0, sizeof *s);
    strcpy(s->listen_only, "off");
    strcpy(s->j1939, "off");
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/%s", TB_IP_DIR, ifname);
    char *buf = read_file(path, NULL);
    if (!buf)
        return;
    char *save = NULL;
    for (char *line = strtok_r(buf, "\n", &save); line; line = strtok_r(NULL, "\n", &save)) {
        char *eq = strchr(line, '=');
        if (!eq)
            continue;
        *eq = 0;
        const char *k = line, *v = eq + 1;
#define IPKEY(field)                                                                               \
    if (strcmp(k, #field) == 0)                                                                    \
        snprintf(s->field, sizeof s->field, "%s", v);
        IPKEY(bitrate)
        IPKEY(sample_point)
        IPKEY(listen_only)
        IPKEY(j1939)
        IPKEY(j1939_addrs)
#undef IPKEY
        if (strcmp(k, "restarts") == 0)
            s->restarts = atoi(v);
    }
    free(buf);
}

static int ipstate_save(const char *ifname, const struct ipstate *s)
{
    char path[PATH_MAX], tmp[PATH_MAX];
    snprintf(path, sizeof path, "%s/%s", TB_IP_DIR, ifname);
    snprintf(tmp, sizeof tmp, "%s/.%s.%d", TB_IP_DIR, ifname, (int)getpid());
    mkdir(TB_IP_DIR, 0755);
    FILE *f = fopen(tmp, "w");
    if (!f)
        return -1;
    fprintf(f, "bitrate=%s\nsample_point=%s\nlisten_only=%s\nrestarts=%d\nj1939=%s\nj1939_addrs=%s\n",
            s->bitrate, s->sample_point, s->listen_only, s->restarts, s->j1939, s->j1939_addrs);
    if (fclose(f) != 0 || rename(tmp, path) != 0) {
        unlink(tmp);
        return -1;
    }
    return 0;
}

static int ip_fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("Error: ", stderr);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    return 255;
}

static int run_real_ip(char *const args[])
{
    pid_t pid = fork();
    if (pid < 0)
        return 2;
    if (pid == 0) {
        execv(TB_REAL_DIR "/ip", args);
        _exit(127);
    }
    int st;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            return 2;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

static int need_device(const char *dev)
{
    if (!valid_ifname(dev) || if_nametoindex(dev) == 0) {
        fprintf(stderr, "Cannot find device \"%s\"\n", dev);
        return 1;
    }
    return 0;
}

static int is_number(const char *s, int hex)
{
    if (!*s)
        return 0;
    if (hex && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && s[2])
        s += 2;
    for (; *s; s++)
        if (!(hex ? isxdigit((unsigned char)*s) : isdigit((unsigned char)*s)))
            return 0;
    return 1;
}

/* "ip link set DEV ..." */
static int ip_link_set(int argc, char **argv)
{
    /* argv: ip link set [dev] DEV args... */
    int i = 3;
    if (i < argc && strcmp(argv[i], "dev") == 0)
        i++;
    if (i >= argc)
        return ip_fail("link set needs a device");
    const char *dev = argv[i++];
    int updown = -1, has_can = 0, has_j1939 = 0;
    struct ipstate s;
    if (!valid_ifname(dev))
        return ip_fail("\"%s\" is not a valid device name", dev);
    ipstate_load(dev, &s);
    struct ipstate n = s;
    char *pass[64];
    int np = 0;
    pass[np++] = "ip";
    pass[np++] = "link";
    pass[np++] = "set";
    pass[np++] = "dev";
    pass[np++] = (char *)dev;
    for (; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "up") == 0 || strcmp(a, "down") == 0) {
            updown = a[0] == 'u';
        } else if (strcmp(a, "j1939") == 0) {
            if (i + 1 >= argc || (strcmp(argv[i + 1], "on") && strcmp(argv[i + 1], "off")))
                return ip_fail("argument of \"j1939\" must be \"on\" or \"off\"");
            snprintf(n.j1939, sizeof n.j1939, "%s", argv[++i]);
            has_j1939 = 1;
        } else if (strcmp(a, "type") == 0) {
            if (i + 1 >= argc || strcmp(argv[i + 1], "can"))
                return ip_fail("the test box's CAN links only take \"type can\"");
            i++;
            has_can = 1;
            for (i++; i < argc; i++) {
                const char *o = argv[i];
                const char *v = i + 1 < argc ? argv[i + 1] : NULL;
                if (strcmp(o, "bitrate") == 0) {
                    if (!v || !is_number(v, 0) || atol(v) <= 0)
                        return ip_fail("invalid \"bitrate\" value");
                    snprintf(n.bitrate, sizeof n.bitrate, "%s", v);
                    i++;
                } else if (strcmp(o, "sample-point") == 0 || strcmp(o, "sample_point") == 0) {
                    char *end;
                    double sp = v ? strtod(v, &end) : 0;
                    if (!v || *end || !(sp > 0 && sp < 1))
                        return ip_fail("invalid \"sample-point\" value");
                    snprintf(n.sample_point, sizeof n.sample_point, "%.3f", sp);
                    i++;
                } else if (strcmp(o, "listen-only") == 0) {
                    if (!v || (strcmp(v, "on") && strcmp(v, "off")))
                        return ip_fail("argument of \"listen-only\" must be \"on\" or \"off\"");
                    snprintf(n.listen_only, sizeof n.listen_only, "%s", v);
                    i++;
                } else if (strcmp(o, "restart") == 0) {
                    n.restarts++;
                } else if (strcmp(o, "restart-ms") == 0) {
                    if (!v || !is_number(v, 0))
                        return ip_fail("invalid \"restart-ms\" value");
                    i++;
                } else if (strcmp(o, "up") == 0 || strcmp(o, "down") == 0) {
                    updown = o[0] == 'u';
                } else {
                    return ip_fail("CAN option \"%s\" is unknown to the test box", o);
                }
            }
            break;
        } else {
            if (np >= 62)
                return ip_fail("too many arguments");
            pass[np++] = (char *)a;
        }
    }
    if (need_device(dev))
        return 1;
    if (updown >= 0)
        pass[np++] = updown ? "up" : "down";
    pass[np] = NULL;
    int st = 0;
    if (np > 5)
        st = run_real_ip(pass);
    if (st == 0 && (has_can || has_j1939) && ipstate_save(dev, &n) != 0)
        return ip_fail("cannot store the state of %s", dev);
    return st;
}

/* "ip addr add dev DEV j1939 0xNN" */
static int ip_addr(int argc, char **argv)
{
    int j = -1;
    const char *dev = NULL;
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "j1939") == 0)
            j = i;
        if (strcmp(argv[i], "dev") == 0 && i + 1 < argc)
            dev = argv[i + 1];
    }
    if (j < 0)
        exec_real("ip", argv);
    if (argc < 3 || (strcmp(argv[2], "add") && strcmp(argv[2], "del")))
        return ip_fail("only \"add\" and \"del\" take j1939 addresses");
    if (!dev)
        return ip_fail("j1939 address needs \"dev\"");
    if (j + 1 >= argc || !is_number(argv[j + 1], 1) || strtoul(argv[j + 1], NULL, 0) > 0xfd)
        return ip_fail("invalid j1939 address");
    if (need_device(dev))
        return 1;
    struct ipstate s;
    ipstate_load(dev, &s);
    char addr[8];
    snprintf(addr, sizeof addr, "0x%02lx", strtoul(argv[j + 1], NULL, 0));
    /* a space-separated list of addresses, each once */
    char list[256] = "";
    int found = 0;
    char *save = NULL;
    char copy[256];
    snprintf(copy, sizeof copy, "%s", s.j1939_addrs);
    for (char *t = strtok_r(copy, " ", &save); t; t = strtok_r(NULL, " ", &save)) {
        if (strcmp(t, addr) == 0) {
            found = 1;
            if (argv[2][0] == 'd')
                continue;
        }
        if (strlen(list) + strlen(t) + 2 < sizeof list) {
            if (*list)
                strcat(list, " ");
            strcat(list, t);
        }
    }
    if (argv[2][0] == 'a') {
        if (found) {
            fprintf(stderr, "RTNETLINK answers: File exists\n");
            return 2;
        }
        if (strlen(list) + strlen(addr) + 2 < sizeof list) {
            if (*list)
                strcat(list, " ");
            strcat(list, addr);
        }
    } else if (!found) {
        fprintf(stderr, "RTNETLINK answers: Cannot assign requested address\n");
        return 2;
    }
    snprintf(s.j1939_addrs, sizeof s.j1939_addrs, "%s", list);
    return ipstate_save(dev, &s) == 0 ? 0 : ip_fail("cannot store the state of %s", dev);
}

/* "ip link show DEV": the real output plus the lines of the recorded state. */
static int ip_link_show(int argc, char **argv)
{
    const char *dev = NULL;
    int details = 0;
    for (int i = 1; i < argc && strcmp(argv[i], "link"); i++)
        if (strncmp(argv[i], "-d", 2) == 0)
            details = 1;
    int i = 0;
    while (i < argc && strcmp(argv[i], "link"))
        i++;
    i += 2; /* past "link show" */
    if (i < argc && strcmp(argv[i], "dev") == 0)
        i++;
    if (i + 1 == argc)
        dev = argv[i];
    if (!dev || !valid_ifname(dev))
        exec_real("ip", argv);
    fflush(stdout);
    int st = run_real_ip(argv);
    if (st != 0)
        return st;
    struct ipstate s;
    ipstate_load(dev, &s);
    if (details && *s.bitrate)
        printf("    can %sstate ERROR-ACTIVE restart-ms 0\n"
               "          bitrate %s sample-point %s\n",
               strcmp(s.listen_only, "on") == 0 ? "<LISTEN-ONLY> " : "", s.bitrate,
               *s.sample_point ? s.sample_point : "0.875");
    printf("    j1939 %s\n", s.j1939);
    return 0;
}

static int standin_ip(int argc, char **argv)
{
    int st = standin_enter("ip", argc, argv);
    if (st >= 0)
        return st;
    /* skip options such as -d, -s */
    int k = 1;
    while (k < argc && argv[k][0] == '-')
        k++;
    if (k + 1 < argc && strncmp(argv[k], "link", strlen(argv[k])) == 0) {
        const char *sub = argv[k + 1];
        if (strcmp(sub, "set") == 0 && k == 1)
            return ip_link_set(argc, argv);
        if (strcmp(sub, "show") == 0 || strcmp(sub, "list") == 0 || strcmp(sub, "ls") == 0)
            return ip_link_show(argc, argv);
    }
    if (k == 1 && k + 1 < argc && (strcmp(argv[1], "addr") == 0 || strcmp(argv[1], "address") == 0 ||
                                    strcmp(argv[1], "a") == 0))
        return ip_addr(argc, argv);
    exec_real("ip", argv);
    return 127;
}

/* ---------------------------------------------------------------- log service */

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
static int logd_main(int argc, char **argv)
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

/* ---------------------------------------------------------------- init */

struct boxcfg {
    char **argv;
    char **env;
    char cwd[PATH_MAX];
    int live;
    int log_echo; /* copy the log service's lines to the console */
};

/* Splits a NUL-separated file into a NULL-terminated vector. */
static char **split_nul(char *buf, size_t len, size_t extra)
{
    size_t n = 0;
    for (size_t i = 0; i < len; i++)
        if (buf[i] == 0)
            n++;
    char **v = calloc(n + extra + 1, sizeof *v);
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

/* Milliseconds on the monotonic clock: the command may set the wall clock. */
static long long mono_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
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

static void report(int status, const char *why)
{
    if (why)
        fprintf(stderr, "testbox: %s\n", why);
    char path[] = GUEST_OUT "/status";
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        char b[32];
        int n = snprintf(b, sizeof b, "%d\n", status);
        write_all(fd, b, (size_t)n);
        fsync(fd);
        close(fd);
    }
}

static void on_alarm(int sig)
{
    (void)sig;
}

/* Waits until the terminal has sent what was written to it, a few seconds at most. */
static void drain_tty(int fd)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm; /* no SA_RESTART: the alarm ends the wait */
    sigaction(SIGALRM, &sa, NULL);
    alarm(5);
    tcdrain(fd);
    alarm(0);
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

static void power_off(void)
{
    drain_console();
    sync();
    reboot(RB_POWER_OFF);
    for (;;)
        pause();
}

static int run_script(const char *phase)
{
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", GUEST_SETUP, phase, (char *)NULL);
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
    c->argv = split_nul(a, len, 0);
    char *e = read_file(GUEST_OUT "/env", &len);
    if (!e)
        return -1;
    c->env = split_nul(e, len, 0);
    char *w = read_file(GUEST_OUT "/cwd", NULL);
    snprintf(c->cwd, sizeof c->cwd, "%s", w && *w ? w : "/");
    c->cwd[strcspn(c->cwd, "\n")] = 0;
    c->live = access(GUEST_OUT "/live", F_OK) == 0;
    c->log_echo = c->live && access(GUEST_OUT "/no-log-echo", F_OK) != 0;
    return c->argv && c->env && c->argv[0] ? 0 : -1;
}

static pid_t start_logd(int live)
{
    int p[2];
    if (pipe(p) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        if (chroot(GUEST_BOX) < 0 || chdir("/") < 0)
            _exit(125);
        char rfd[32];
        snprintf(rfd, sizeof rfd, "--ready-fd=%d", p[1]);
        char *args[] = {"logd", rfd, live ? "--console" : NULL, NULL};
        char *env[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", NULL};
        execve("/usr/libexec/testbox/tbox", args, env);
        _exit(127);
    }
    close(p[1]);
    char c;
    ssize_t n;
    do
        n = read(p[0], &c, 1);
    while (n < 0 && errno == EINTR);
    close(p[0]);
    return n == 1 ? pid : -1;
}

static pid_t start_command(const struct boxcfg *c)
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
    if (c->live) {
        out = open("/dev/ttyS0", O_RDWR);
        if (out >= 0) {
            ioctl(out, TIOCSCTTY, 1);
            tcsetpgrp(out, getpid());
        }
    } else {
        out = open(GUEST_OUT "/output", O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    if (in < 0 || out < 0)
        _exit(125);
    if (c->live) {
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
    if (chroot(GUEST_BOX) < 0 || chdir("/") < 0) {
        fprintf(stderr, "testbox: cannot enter the box root: %s\n", strerror(errno));
        _exit(125);
    }
    if (chdir(c->cwd) < 0) {
        fprintf(stderr, "testbox: cannot change to %s: %s\n", c->cwd, strerror(errno));
        _exit(125);
    }
    environ = c->env;
    execvp(c->argv[0], c->argv);
    fprintf(stderr, "testbox: cannot run %s: %s\n", c->argv[0], strerror(errno));
    _exit(errno == ENOENT ? 127 : 126);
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

/* Signals every process but init and the one spared; returns how many there were. */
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
        /* kernel threads have no command line */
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

static volatile sig_atomic_t got_child;
static void on_child(int sig)
{
    (void)sig;
    got_child = 1;
}

static int init_main(void)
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
    sa.sa_handler = on_child;
    sa.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, NULL);

    int st = run_script("setup");
    /* Nothing in the box may reach the guest's real /sys (its power/state
       would suspend the guest for good): the box has its plain-file tree,
       and once it is built the real one goes from init's root too, which
       the box could otherwise see as /proc/1/root/sys. */
    umount2("/sys", MNT_DETACH);
    if (st != 0) {
        char why[64];
        snprintf(why, sizeof why, "box set-up failed (%d)", st);
        /* the share may be missing when set-up failed early */
        report(125, why);
        power_off();
    }
    struct boxcfg cfg;
    if (load_config(&cfg) < 0) {
        report(125, "no command was given to the box");
        power_off();
    }
    pid_t logd = start_logd(cfg.log_echo);
    if (logd < 0) {
        report(125, "the log service did not start");
        power_off();
    }
    phase("running the command");
    pid_t cmd = start_command(&cfg);
    int status = -1;
    /* reap everything; the command's own status is the box's result */
    while (cmd > 0) {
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
        int sig = pending_signal();
        if (sig)
            kill(-cmd, sig);
        if (!got_child)
            usleep(200000);
        got_child = 0;
    }
    /* whatever the command left behind goes; the log service drains last */
    phase("stopping what the command left behind");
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
    /* a process stuck in the kernel must not hold the box up: its status
       and files still go back */
    if (reap_all(mono_ms() + 10000) < 0) {
        if (logd > 0)
            kill(logd, SIGKILL);
        fprintf(stderr, "testbox: processes left that did not end\n");
    }
    phase("finishing");
    run_script("finish");
    phase("powering off");
    report(status, NULL);
    power_off();
    return 0;
}

int main(int argc, char **argv)
{
    const char *name = strrchr(argv[0], '/');
    name = name ? name + 1 : argv[0];
    if (getpid() == 1)
        return init_main();
    if (strcmp(name, "tbox") == 0 && argc > 1) {
        argv++;
        argc--;
        name = argv[0];
    }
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
    if (strcmp(name, "journal") == 0 && argc > 1)
        return standin_plain(argv[1], argc - 1, argv + 1);
    fprintf(stderr, "tbox: unknown program \"%s\"\n", name);
    return 127;
}
