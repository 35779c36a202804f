/*
 * The test box's GPIO lines: the kernel's sysfs GPIO interface served from
 * user space through FUSE, so that a program meets the kernel's rules, not a
 * tree of plain files that takes any write.
 *
 *   gpiofs BOXROOT LINE...
 *
 * mounts at BOXROOT/run/testbox.d/gpio (the set-up binds its "sys" onto
 * BOXROOT/sys/class/gpio), with LINE... exported as inputs, then detaches.
 * Started by the guest's set-up, outside the box's PID namespace: nothing in
 * the box can stop it. One thread; no request ever waits for anything, so no
 * access can hang (if it died, accesses would fail with ENOTCONN).
 *
 * sys/ (/sys/class/gpio), as the kernel's gpiolib sysfs for lines 0..511:
 *   export, unexport    write-only; "N": EINVAL for no such line (unexport:
 *                       or one not exported), EBUSY when exported already
 *   gpioN/direction     "in" or "out"; written: "in", "out" and "low" (an
 *                       output driven low), "high"; EINVAL otherwise, EIO
 *                       for an output while an edge is set
 *   gpioN/value         "0\n"/"1\n": the level XOR active_low; a write to an
 *                       input fails with EPERM, on an output any integer
 *                       (non-zero: 1) sets it
 *   gpioN/active_low    "0"/"1"; an integer
 *   gpioN/edge          none, rising, falling, both; EIO on an output
 * The electrical state stays with the line when it is unexported; active_low
 * and edge return to 0 and none, as the kernel frees them.
 *
 * The side door for the peers, which stand for the world outside the box:
 *   gpioN/level         the line's electrical level, 0 or 1, for every line,
 *                       exported or not; written: the level the outside
 *                       applies, which an input reads (0 until written)
 */
#define _GNU_SOURCE
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define NGPIO 512

struct line {
    unsigned char exported, out, level, outside, active_low, edge;
};

static struct line lines[NGPIO];

static const char *const edges[] = {"none", "rising", "falling", "both"};

/* Inode numbers: the two roots, export, unexport, then 16 per line. */
enum { INO_SIDE = 1, INO_SYS, INO_EXPORT, INO_UNEXPORT, INO_LINE0 = 16 };
enum { K_DIR, K_DIRECTION, K_VALUE, K_ACTIVE_LOW, K_EDGE, K_SIDE_DIR = 8, K_LEVEL };

static const char *const line_files[] = {
    [K_DIRECTION] = "direction", [K_VALUE] = "value", [K_ACTIVE_LOW] = "active_low",
    [K_EDGE] = "edge"};

static fuse_ino_t line_ino(int n, int k)
{
    return INO_LINE0 + (fuse_ino_t)n * 16 + (fuse_ino_t)k;
}

static int ino_line(fuse_ino_t ino)
{
    return ino >= INO_LINE0 && ino < line_ino(NGPIO, 0) ? (int)((ino - INO_LINE0) / 16) : -1;
}

static int ino_kind(fuse_ino_t ino)
{
    return (int)((ino - INO_LINE0) % 16);
}

static int phys(const struct line *l)
{
    return l->out ? l->level : l->outside;
}

/* "gpioN" with N a line number as the kernel names it (no leading zero). */
static int parse_name(const char *name)
{
    if (strncmp(name, "gpio", 4) != 0)
        return -1;
    const char *d = name + 4;
    if (!*d || strlen(d) > 3 || (d[0] == '0' && d[1]))
        return -1;
    int n = 0;
    for (; *d; d++) {
        if (*d < '0' || *d > '9')
            return -1;
        n = n * 10 + (*d - '0');
    }
    return n < NGPIO ? n : -1;
}

/* The kernel's kstrtol(buf, 0, ...) on a sysfs write: one trailing newline. */
static int parse_long(const char *buf, size_t size, long *v)
{
    char t[32];
    if (size && buf[size - 1] == '\n')
        size--;
    if (size == 0 || size >= sizeof t)
        return -EINVAL;
    memcpy(t, buf, size);
    t[size] = 0;
    if (t[0] == ' ' || t[0] == '\t')
        return -EINVAL;
    char *end;
    errno = 0;
    *v = strtol(t, &end, 0);
    return errno || *end ? -EINVAL : 0;
}

/* The kernel's sysfs_streq: equal but for one trailing newline. */
static int streq(const char *buf, size_t size, const char *word)
{
    if (size && buf[size - 1] == '\n')
        size--;
    return size == strlen(word) && memcmp(buf, word, size) == 0;
}

/* 1 when the inode stands now (a line's files only while it is exported). */
static int valid(fuse_ino_t ino)
{
    if (ino == INO_SIDE || ino == INO_SYS || ino == INO_EXPORT || ino == INO_UNEXPORT)
        return 1;
    int n = ino_line(ino), k = n < 0 ? -1 : ino_kind(ino);
    if (k == K_SIDE_DIR || k == K_LEVEL)
        return 1;
    return k >= K_DIR && k <= K_EDGE && lines[n].exported;
}

static int is_dir(fuse_ino_t ino)
{
    if (ino == INO_SIDE || ino == INO_SYS)
        return 1;
    int k = ino_line(ino) < 0 ? -1 : ino_kind(ino);
    return k == K_DIR || k == K_SIDE_DIR;
}

static void fill(fuse_ino_t ino, struct stat *st)
{
    memset(st, 0, sizeof *st);
    st->st_ino = ino;
    if (is_dir(ino)) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else {
        st->st_mode = S_IFREG | (ino == INO_EXPORT || ino == INO_UNEXPORT ? 0200 : 0644);
        st->st_nlink = 1;
        st->st_size = 4096;  /* as sysfs shows its attributes */
    }
    st->st_blksize = 4096;
}

static void reply_entry(fuse_req_t req, fuse_ino_t ino)
{
    /* nothing cached: an export or unexport shows at once */
    struct fuse_entry_param e;
    memset(&e, 0, sizeof e);
    e.ino = ino;
    fill(ino, &e.attr);
    fuse_reply_entry(req, &e);
}

static void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    int n;
    if (parent == INO_SIDE) {
        if (strcmp(name, "sys") == 0)
            return reply_entry(req, INO_SYS);
        if ((n = parse_name(name)) >= 0)
            return reply_entry(req, line_ino(n, K_SIDE_DIR));
    } else if (parent == INO_SYS) {
        if (strcmp(name, "export") == 0)
            return reply_entry(req, INO_EXPORT);
        if (strcmp(name, "unexport") == 0)
            return reply_entry(req, INO_UNEXPORT);
        if ((n = parse_name(name)) >= 0 && lines[n].exported)
            return reply_entry(req, line_ino(n, K_DIR));
    } else if ((n = ino_line(parent)) >= 0 && valid(parent)) {
        if (ino_kind(parent) == K_SIDE_DIR && strcmp(name, "level") == 0)
            return reply_entry(req, line_ino(n, K_LEVEL));
        if (ino_kind(parent) == K_DIR)
            for (int k = K_DIRECTION; k <= K_EDGE; k++)
                if (strcmp(name, line_files[k]) == 0)
                    return reply_entry(req, line_ino(n, k));
    }
    fuse_reply_err(req, ENOENT);
}

static void op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    (void)fi;
    /* an open file of an unexported line still has its attributes: its
       reads and writes fail */
    if (!valid(ino) && ino_line(ino) < 0)
        return (void)fuse_reply_err(req, ENOENT);
    struct stat st;
    fill(ino, &st);
    fuse_reply_attr(req, &st, 0);
}

/* Truncation (an open with O_TRUNC) and the rest change nothing, as on sysfs. */
static void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set,
                       struct fuse_file_info *fi)
{
    (void)attr;
    (void)to_set;
    op_getattr(req, ino, fi);
}

struct dirbuf {
    char buf[32768];
    size_t len;
};

static void dir_add(fuse_req_t req, struct dirbuf *b, const char *name, fuse_ino_t ino)
{
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_ino = ino;
    st.st_mode = is_dir(ino) ? S_IFDIR : S_IFREG;
    size_t need = fuse_add_direntry(req, NULL, 0, name, NULL, 0);
    if (b->len + need > sizeof b->buf)
        return;
    b->len += need;
    fuse_add_direntry(req, b->buf + b->len - need, need, name, &st, (off_t)b->len);
}

static void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                       struct fuse_file_info *fi)
{
    (void)fi;
    if (!valid(ino) || !is_dir(ino))
        return (void)fuse_reply_err(req, valid(ino) ? ENOTDIR : ENOENT);
    static struct dirbuf b;
    b.len = 0;
    char name[16];
    dir_add(req, &b, ".", ino);
    dir_add(req, &b, "..", ino == INO_SYS ? INO_SIDE : ino);
    if (ino == INO_SIDE || ino == INO_SYS) {
        if (ino == INO_SIDE)
            dir_add(req, &b, "sys", INO_SYS);
        else
            dir_add(req, &b, "export", INO_EXPORT);
        for (int n = 0; n < NGPIO; n++) {
            if (!lines[n].exported)
                continue;
            snprintf(name, sizeof name, "gpio%d", n);
            dir_add(req, &b, name, line_ino(n, ino == INO_SIDE ? K_SIDE_DIR : K_DIR));
        }
        if (ino == INO_SYS)
            dir_add(req, &b, "unexport", INO_UNEXPORT);
    } else if (ino_kind(ino) == K_SIDE_DIR) {
        dir_add(req, &b, "level", ino + 1);
    } else {
        for (int k = K_DIRECTION; k <= K_EDGE; k++)
            dir_add(req, &b, line_files[k], ino + (fuse_ino_t)k);
    }
    if ((size_t)off >= b.len)
        return (void)fuse_reply_buf(req, NULL, 0);
    size_t n = b.len - (size_t)off;
    fuse_reply_buf(req, b.buf + off, n < size ? n : size);
}

static void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    if (!valid(ino))
        return (void)fuse_reply_err(req, ENOENT);
    if (is_dir(ino))
        return (void)fuse_reply_err(req, EISDIR);
    /* export and unexport have nothing to read */
    if ((ino == INO_EXPORT || ino == INO_UNEXPORT) && (fi->flags & O_ACCMODE) != O_WRONLY)
        return (void)fuse_reply_err(req, EACCES);
    /* every read and write reaches us, none is cached */
    fi->direct_io = 1;
    fi->keep_cache = 0;
    fuse_reply_open(req, fi);
}

static int show(fuse_ino_t ino, char *out, size_t n)
{
    int g = ino_line(ino);
    const struct line *l = &lines[g];
    switch (ino_kind(ino)) {
    case K_DIRECTION:
        return snprintf(out, n, "%s\n", l->out ? "out" : "in");
    case K_VALUE:
        return snprintf(out, n, "%d\n", phys(l) ^ l->active_low);
    case K_ACTIVE_LOW:
        return snprintf(out, n, "%d\n", l->active_low);
    case K_EDGE:
        return snprintf(out, n, "%s\n", edges[l->edge]);
    case K_LEVEL:
        return snprintf(out, n, "%d\n", phys(l));
    }
    return 0;
}

static void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                    struct fuse_file_info *fi)
{
    (void)fi;
    /* a file kept open across an unexport is gone, as the kernel's is */
    if (!valid(ino))
        return (void)fuse_reply_err(req, ENODEV);
    char t[32];
    int len = show(ino, t, sizeof t);
    if (off >= len)
        return (void)fuse_reply_buf(req, NULL, 0);
    size_t n = (size_t)(len - off);
    fuse_reply_buf(req, t + off, n < size ? n : size);
}

static int store(fuse_ino_t ino, const char *buf, size_t size)
{
    long v;
    int rc;
    if (ino == INO_EXPORT || ino == INO_UNEXPORT) {
        if ((rc = parse_long(buf, size, &v)) < 0)
            return rc;
        if (v < 0 || v >= NGPIO)
            return -EINVAL;
        struct line *l = &lines[v];
        if (ino == INO_EXPORT && l->exported)
            return -EBUSY;
        if (ino == INO_UNEXPORT && !l->exported)
            return -EINVAL;
        l->exported = ino == INO_EXPORT;
        l->active_low = 0;
        l->edge = 0;
        return 0;
    }
    struct line *l = &lines[ino_line(ino)];
    switch (ino_kind(ino)) {
    case K_DIRECTION:
        if (streq(buf, size, "in")) {
            l->out = 0;
            return 0;
        }
        if (!streq(buf, size, "high") && !streq(buf, size, "low") && !streq(buf, size, "out"))
            return -EINVAL;
        /* a line that delivers edges cannot drive */
        if (l->edge)
            return -EIO;
        l->out = 1;
        l->level = streq(buf, size, "high");
        return 0;
    case K_VALUE:
        if (!l->out)
            return -EPERM;
        if ((rc = parse_long(buf, size, &v)) < 0)
            return rc;
        l->level = (v != 0) ^ l->active_low;
        return 0;
    case K_ACTIVE_LOW:
        if ((rc = parse_long(buf, size, &v)) < 0)
            return rc;
        l->active_low = v != 0;
        return 0;
    case K_EDGE:
        for (unsigned char e = 0; e < 4; e++) {
            if (!streq(buf, size, edges[e]))
                continue;
            if (e && l->out)
                return -EIO;
            l->edge = e;
            return 0;
        }
        return -EINVAL;
    case K_LEVEL:
        if ((rc = parse_long(buf, size, &v)) < 0)
            return rc;
        l->outside = v != 0;
        return 0;
    }
    return -EINVAL;
}

static void op_write(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off,
                     struct fuse_file_info *fi)
{
    (void)off;
    (void)fi;
    if (!valid(ino))
        return (void)fuse_reply_err(req, ENODEV);
    if (size == 0)
        return (void)fuse_reply_write(req, 0);
    /* each write is one store, as sysfs takes it; the offset means nothing */
    int rc = store(ino, buf, size);
    if (rc < 0)
        fuse_reply_err(req, -rc);
    else
        fuse_reply_write(req, size);
}

/* Nothing is made, removed or renamed in sysfs. */
static void op_mknod(fuse_req_t req, fuse_ino_t p, const char *name, mode_t mode, dev_t rdev)
{
    (void)p, (void)name, (void)mode, (void)rdev;
    fuse_reply_err(req, EACCES);
}

static void op_create(fuse_req_t req, fuse_ino_t p, const char *name, mode_t mode,
                      struct fuse_file_info *fi)
{
    (void)p, (void)name, (void)mode, (void)fi;
    fuse_reply_err(req, EACCES);
}

static void op_mkdir(fuse_req_t req, fuse_ino_t p, const char *name, mode_t mode)
{
    (void)p, (void)name, (void)mode;
    fuse_reply_err(req, EPERM);
}

static void op_remove(fuse_req_t req, fuse_ino_t p, const char *name)
{
    (void)p, (void)name;
    fuse_reply_err(req, EPERM);
}

static void op_rename(fuse_req_t req, fuse_ino_t p, const char *name, fuse_ino_t np,
                      const char *nname, unsigned int flags)
{
    (void)p, (void)name, (void)np, (void)nname, (void)flags;
    fuse_reply_err(req, EPERM);
}

static void op_symlink(fuse_req_t req, const char *link, fuse_ino_t p, const char *name)
{
    (void)link, (void)p, (void)name;
    fuse_reply_err(req, EPERM);
}

static void op_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t p, const char *name)
{
    (void)ino, (void)p, (void)name;
    fuse_reply_err(req, EPERM);
}

static const struct fuse_lowlevel_ops ops = {
    .lookup = op_lookup,
    .getattr = op_getattr,
    .setattr = op_setattr,
    .mknod = op_mknod,
    .mkdir = op_mkdir,
    .unlink = op_remove,
    .rmdir = op_remove,
    .symlink = op_symlink,
    .rename = op_rename,
    .link = op_link,
    .open = op_open,
    .read = op_read,
    .write = op_write,
    .readdir = op_readdir,
    .create = op_create,
};

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s BOXROOT LINE...\n", argv[0]);
        return 2;
    }
    char marker[4096], mnt[4096];
    snprintf(marker, sizeof marker, "%s/run/testbox", argv[1]);
    snprintf(mnt, sizeof mnt, "%s/run/testbox.d/gpio", argv[1]);
    if (access(marker, F_OK) != 0) {
        fprintf(stderr, "gpiofs: not in the test box: refusing to run\n");
        return 2;
    }
    for (int i = 2; i < argc; i++) {
        char *end;
        long n = strtol(argv[i], &end, 10);
        if (*end || n < 0 || n >= NGPIO) {
            fprintf(stderr, "gpiofs: no line %s\n", argv[i]);
            return 2;
        }
        lines[n].exported = 1;
    }
    char *fargs[] = {argv[0], (char *)"-o", (char *)"fsname=gpio,subtype=gpio,allow_other",
                     NULL};
    struct fuse_args args = FUSE_ARGS_INIT(3, fargs);
    struct fuse_session *se = fuse_session_new(&args, &ops, sizeof ops, NULL);
    if (!se) {
        fprintf(stderr, "gpiofs: no FUSE session\n");
        return 1;
    }
    if (fuse_session_mount(se, mnt) != 0) {
        fprintf(stderr, "gpiofs: cannot mount %s\n", mnt);
        return 1;
    }
    /* small and needed by every access: never the one to go */
    int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)!write(fd, "-1000", 5);
        close(fd);
    }
    /* the set-up goes on once the mount stands */
    pid_t pid = fork();
    if (pid < 0)
        return 1;
    if (pid > 0)
        _exit(0);
    setsid();
    if (chdir("/") != 0)
        return 1;
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        close(null);
    }
    return fuse_session_loop(se) < 0 ? 1 : 0;
}
