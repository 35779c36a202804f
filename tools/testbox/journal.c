/*
 * The command journal: every stand-in appends its call as one line that a
 * shell reads back as the same argument vector; the fail control that makes a
 * stand-in fail on purpose; the stand-ins that only journal.
 */
#include "tbox.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
int standin_enter(const char *name, int argc, char **argv)
{
    char *text = command_text(name, argc, argv);
    journal_append(text);
    int st = fail_status(name, text);
    free(text);
    if (st >= 0)
        fprintf(stderr, "%s: failing as the test box was told to\n", name);
    return st;
}

void exec_real(const char *name, char **argv)
{
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/%s", TB_REAL_DIR, name);
    execv(path, argv);
    fprintf(stderr, "%s: cannot run %s: %s\n", name, path, strerror(errno));
    exit(127);
}

int standin_plain(const char *name, int argc, char **argv)
{
    int st = standin_enter(name, argc, argv);
    return st >= 0 ? st : 0;
}

static void mkdir_p(const char *path)
{
    char p[PATH_MAX];
    snprintf(p, sizeof p, "%s", path);
    for (char *s = p + 1; *s; s++)
        if (*s == '/') {
            *s = 0;
            mkdir(p, 0755);
            *s = '/';
        }
    mkdir(p, 0755);
}

/* "-i OUT BASE DELTA": DELTA is a bsdiff patch from a canonical tar of BASE
 * (names sorted, times and owners zero) to a tar of the new tree, which is
 * unpacked into OUT. The mode file makes it fail ("fail"), write no tree
 * ("none") or take its time first ("sleep N"). */
static int apply_delta(const char *out, const char *base, const char *delta)
{
    char *mode = read_file(TB_INSTALLER_MODE, NULL);
    if (mode)
        mode[strcspn(mode, "\r\n")] = 0;
    int status = 0;
    if (mode && strcmp(mode, "fail") == 0) {
        fprintf(stderr, "installer_linux: failing as the test box was told to\n");
        status = 3;
    } else if (mode && strcmp(mode, "none") == 0) {
        status = 0;
    } else {
        if (mode && strncmp(mode, "sleep ", 6) == 0)
            sleep((unsigned)atoi(mode + 6));
        char dir[] = "/tmp/installer.XXXXXX";
        if (!mkdtemp(dir)) {
            free(mode);
            return 1;
        }
        char old_tar[PATH_MAX], new_tar[PATH_MAX];
        snprintf(old_tar, sizeof old_tar, "%s/base.tar", dir);
        snprintf(new_tar, sizeof new_tar, "%s/new.tar", dir);
        char *pack[] = {"/usr/bin/tar", "--sort=name", "--mtime=@0", "--owner=0", "--group=0",
                        "--numeric-owner", "-cf", old_tar, "-C", (char *)base, ".", NULL};
        char *patch[] = {"/usr/bin/bspatch", old_tar, new_tar, (char *)delta, NULL};
        char *unpack[] = {"/usr/bin/tar", "--no-same-owner", "-xf", new_tar, "-C", (char *)out,
                          NULL};
        status = run_wait(pack[0], pack, 127);
        if (status == 0)
            status = run_wait(patch[0], patch, 127);
        if (status == 0) {
            mkdir_p(out);
            status = run_wait(unpack[0], unpack, 127);
        }
        unlink(old_tar);
        unlink(new_tar);
        rmdir(dir);
    }
    free(mode);
    return status;
}

int standin_installer(int argc, char **argv)
{
    int st = standin_enter("installer_linux", argc, argv);
    if (st >= 0)
        return st;
    if (argc == 5 && strcmp(argv[1], "-i") == 0)
        return apply_delta(argv[2], argv[3], argv[4]);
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


/* The WLAN chip's receive test: what a test put in /run/testbox.d/rxpacket
 * becomes the tool's "/tmp/rxpacket" (nothing when there is none). */
int standin_labtool_rx(int argc, char **argv)
{
    int st = standin_enter("labtool_rx", argc, argv);
    if (st >= 0)
        return st;
    FILE *in = fopen("/run/testbox.d/rxpacket", "rb");
    if (!in)
        return 0;
    FILE *out = fopen("/tmp/rxpacket", "wb");
    if (out) {
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, in)) > 0)
            fwrite(buf, 1, n, out);
        fclose(out);
    }
    fclose(in);
    return 0;
}
