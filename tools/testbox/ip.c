/* The "ip" stand-in, as the box's CAN links answer it. */
#include "tbox.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <net/if.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef ARPHRD_CAN
/* Fallback for headers that lack the constant; link_flags compares the hardware type of a link
   with it. */
#define ARPHRD_CAN 280
#endif

/*
 * vcan takes no CAN controller settings, and a stock kernel has no J1939
 * switch on links; the stand-in keeps those in a per-interface state file
 * (key=value lines) and hands everything else to the real ip.
 */
struct ipstate {
    /* Kept as text. Empty means that no bitrate was ever set, and ip_link_set then refuses to
       bring a CAN link up. */
    char bitrate[32];
    /* Three decimals once set, such as "0.800"; while it is empty, ip_link_show prints 0.875 in
       its place. */
    char sample_point[32];
    char listen_only[8];
    char j1939[8];
    /* Addresses in the form "0x0a", separated by single spaces; ip_addr rebuilds the whole list on
       each change. */
    char j1939_addrs[256];
    int restarts;
};

/* The name also becomes a file name under TB_IP_DIR, so a slash, "." and ".." are refused along
   with names the kernel could not hold. IFNAMSIZ counts the terminating NUL, hence the >=. */
static int valid_ifname(const char *n)
{
    size_t l = strlen(n);
    if (l == 0 || l >= IFNAMSIZ || strchr(n, '/') || strcmp(n, ".") == 0 || strcmp(n, "..") == 0)
        return 0;
    return 1;
}

/* Fills the state in every case: an interface without a file gets empty strings, zero restarts and
   "off" for both switches, so callers need no error path. */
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
        /* Only the first '=' splits the line, and a line without one is skipped. "bitrate=" yields
           an empty value, which is how ipstate_save writes an unset field. */
        char *eq = strchr(line, '=');
        if (!eq)
            continue;
        *eq = 0;
        const char *k = line, *v = eq + 1;
/* The member's name doubles as the key in the file, so renaming a member also means changing the
   format string in ipstate_save. Values longer than the member are cut to fit. */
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
    /* The keys and values above point into this buffer, so it can go only after they have been
       copied. */
    free(buf);
}

/* Writes a temporary file in the same directory and renames it over the old one, so that a
   concurrent ipstate_load sees either the old state or the new one, not half a file. The process
   id keeps two writers from sharing a temporary file. */
static int ipstate_save(const char *ifname, const struct ipstate *s)
{
    char path[PATH_MAX], tmp[PATH_MAX];
    snprintf(path, sizeof path, "%s/%s", TB_IP_DIR, ifname);
    snprintf(tmp, sizeof tmp, "%s/.%s.%d", TB_IP_DIR, ifname, (int)getpid());
    /* An existing directory makes this fail harmlessly; a directory that really cannot be created
       shows up in the fopen below. */
    mkdir(TB_IP_DIR, 0755);
    FILE *f = fopen(tmp, "w");
    if (!f)
        return -1;
    fprintf(f, "bitrate=%s\nsample_point=%s\nlisten_only=%s\nrestarts=%d\nj1939=%s\nj1939_addrs=%s\n",
            s->bitrate, s->sample_point, s->listen_only, s->restarts, s->j1939, s->j1939_addrs);
    /* Buffered data may reach the file only at fclose, so its result decides whether the new file
       may replace the old one. */
    if (fclose(f) != 0 || rename(tmp, path) != 0) {
        unlink(tmp);
        return -1;
    }
    return 0;
}

/* Returns the exit status as well as printing the message, so that a caller can end with "return
   ip_fail(...)". */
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

/* The kernel refused the request: ip prints its error text and exits 2. */
static int rtnl_answer(int err)
{
    fprintf(stderr, "RTNETLINK answers: %s\n", strerror(err));
    return 2;
}

/* What the guest kernel says of a link: whether it is up and whether it is
   a CAN device (vcan is one). */
static int link_flags(const char *dev, int *up, int *can)
{
    /* The socket carries no traffic; the interface ioctls just need a descriptor to work on. */
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    struct ifreq r;
    memset(&r, 0, sizeof r);
    snprintf(r.ifr_name, sizeof r.ifr_name, "%s", dev);
    int rc = ioctl(s, SIOCGIFFLAGS, &r);
    if (rc == 0) {
        *up = (r.ifr_flags & IFF_UP) != 0;
        /* The flags and the hardware address share a union in struct ifreq, so this call
           overwrites the flags; they have to be read before it. */
        rc = ioctl(s, SIOCGIFHWADDR, &r);
        *can = rc == 0 && r.ifr_hwaddr.sa_family == ARPHRD_CAN;
    }
    close(s);
    return rc;
}

static int run_real_ip(char *const args[])
{
    return run_wait(TB_REAL_DIR "/ip", args, 2);
}

/* Returns 0 when the link exists, otherwise 1 after printing the message; ip_link_set and ip_addr
   exit with 1 in that case. */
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
    /* The prefix is skipped only when something follows it, so a bare "0x" is refused at its 'x'.
       Signs and blanks are refused too, as is an empty string. */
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
    int updown = -1, has_can = 0, has_j1939 = 0, has_timing = 0;
    struct ipstate s;
    if (!valid_ifname(dev))
        return ip_fail("\"%s\" is not a valid device name", dev);
    ipstate_load(dev, &s);
    /* Options change only this copy, which is stored at the very end; a command that is refused
       halfway leaves the recorded state as it was. */
    struct ipstate n = s;
    char *pass[64];
    int np = 0;
    /* The real ip gets a vector of its own, without the j1939 and "type can" parts. These five
       words are the fixed start that the np > 5 test below counts on. */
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
            /* Everything after "type can" is read as a CAN option, up and down included, so the
               outer loop has nothing left to do afterwards. */
            for (i++; i < argc; i++) {
                const char *o = argv[i];
                const char *v = i + 1 < argc ? argv[i + 1] : NULL;
                if (strcmp(o, "bitrate") == 0) {
                    if (!v || !is_number(v, 0) || atol(v) <= 0)
                        return ip_fail("invalid \"bitrate\" value");
                    snprintf(n.bitrate, sizeof n.bitrate, "%s", v);
                    has_timing = 1;
                    i++;
                } else if (strcmp(o, "sample-point") == 0 || strcmp(o, "sample_point") == 0) {
                    char *end;
                    double sp = v ? strtod(v, &end) : 0;
                    /* v is tested first because end is set only when strtod ran. The range test is
                       written as a negation so that "nan", for which both comparisons are false,
                       is refused as well. */
                    if (!v || *end || !(sp > 0 && sp < 1))
                        return ip_fail("invalid \"sample-point\" value");
                    snprintf(n.sample_point, sizeof n.sample_point, "%.3f", sp);
                    has_timing = 1;
                    i++;
                } else if (strcmp(o, "listen-only") == 0) {
                    if (!v || (strcmp(v, "on") && strcmp(v, "off")))
                        return ip_fail("argument of \"listen-only\" must be \"on\" or \"off\"");
                    snprintf(n.listen_only, sizeof n.listen_only, "%s", v);
                    has_timing = 1;
                    i++;
                } else if (strcmp(o, "restart") == 0) {
                    n.restarts++;
                } else if (strcmp(o, "restart-ms") == 0) {
                    /* The value is checked and then dropped; ip_link_show prints restart-ms 0
                       whatever was given. */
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
            /* Two of the 64 slots stay free for what follows the loop: with np at 62, "up" or
               "down" goes into slot 62 and the closing NULL into slot 63. */
            if (np >= 62)
                return ip_fail("too many arguments");
            pass[np++] = (char *)a;
        }
    }
    if (need_device(dev))
        return 1;
    int up = 0, can = 0;
    if (link_flags(dev, &up, &can) < 0)
        return ip_fail("cannot read the flags of %s", dev);
    /* As a CAN controller answers: its bit timing and controller mode are
       set while it is down, and it does not come up without a bitrate. */
    if (can && has_timing && up)
        return rtnl_answer(EBUSY);
    /* The new state is tested, so a bitrate given in the same command counts: "ip link set can0 up
       type can bitrate 500000" passes on a link that had none. */
    if (can && updown == 1 && !up && !*n.bitrate)
        return rtnl_answer(EINVAL);
    /* switching J1939 off for a link drops its addresses */
    if (has_j1939 && strcmp(n.j1939, "off") == 0)
        n.j1939_addrs[0] = 0;
    if (updown >= 0)
        pass[np++] = updown ? "up" : "down";
    pass[np] = NULL;
    int st = 0;
    /* With only the five fixed words there is nothing for the real ip to do, as with "ip link set
       can0 j1939 on"; the state file alone changes. */
    if (np > 5)
        st = run_real_ip(pass);
    /* Stored only after the real ip has succeeded, so that the file does not record a change whose
       command failed. A plain up or down leaves the file alone. */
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
    /* exec_real does not return, so from here on j is the index of the "j1939" word. */
    if (j < 0)
        exec_real("ip", argv);
    if (argc < 3 || (strcmp(argv[2], "add") && strcmp(argv[2], "del")))
        return ip_fail("only \"add\" and \"del\" take j1939 addresses");
    if (!dev)
        return ip_fail("j1939 address needs \"dev\"");
    /* In J1939, 0xfe is the null address and 0xff the global one, so 0xfd is the highest that a
       link can hold. */
    if (j + 1 >= argc || !is_number(argv[j + 1], 1) || strtoul(argv[j + 1], NULL, 0) > 0xfd)
        return ip_fail("invalid j1939 address");
    if (need_device(dev))
        return 1;
    struct ipstate s;
    ipstate_load(dev, &s);
    /* the box kernel keeps J1939 addresses only on a link it was switched on for */
    if (strcmp(s.j1939, "on") != 0)
        return rtnl_answer(ENODEV);
    char addr[8];
    /* One spelling for each address lets the list be searched by comparing text: "10" and "0xA"
       both become "0x0a". */
    snprintf(addr, sizeof addr, "0x%02lx", strtoul(argv[j + 1], NULL, 0));
    /* a space-separated list of addresses, each once */
    char list[256] = "";
    int found = 0;
    char *save = NULL;
    char copy[256];
    snprintf(copy, sizeof copy, "%s", s.j1939_addrs);
    /* strtok_r cuts up the copy while list is built anew. Deleting is leaving the match out: "0x10
       0x20" without 0x10 becomes "0x20". Only "add" and "del" get this far, so the first letter
       tells them apart. */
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
        if (found)
            return rtnl_answer(EEXIST);
        if (strlen(list) + strlen(addr) + 2 < sizeof list) {
            if (*list)
                strcat(list, " ");
            strcat(list, addr);
        }
    } else if (!found) {
        return rtnl_answer(EADDRNOTAVAIL);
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
    /* Only a single word after "link show" is taken as the device. For "ip -d link show can0",
       "link" is at 2, i becomes 4 and argc is 5, so dev is "can0"; a bare "ip link show" leaves
       dev NULL and goes to the real ip. */
    if (i + 1 == argc)
        dev = argv[i];
    if (!dev || !valid_ifname(dev))
        exec_real("ip", argv);
    fflush(stdout);
    /* Run as a child and not through exec_real, because the recorded lines still have to be
       printed after its output. */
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
    /* Printed with or without -d, and as "off" for an interface that has no state file. */
    printf("    j1939 %s\n", s.j1939);
    return 0;
}

/* Journals the call first, so that refused and failing calls are recorded too, then answers the
   link and address commands here and hands the rest to the real ip. */
int standin_ip(int argc, char **argv)
{
    int st = standin_enter("ip", argc, argv);
    if (st >= 0)
        return st;
    /* skip options such as -d, -s */
    int k = 1;
    while (k < argc && argv[k][0] == '-')
        k++;
    /* Compares only as many letters as were typed, so "ip l set" is taken as "ip link set". */
    if (k + 1 < argc && strncmp(argv[k], "link", strlen(argv[k])) == 0) {
        const char *sub = argv[k + 1];
        /* ip_link_set reads its arguments from a fixed index, which holds only without leading
           options; "ip -s link set" therefore goes to the real ip. */
        if (strcmp(sub, "set") == 0 && k == 1)
            return ip_link_set(argc, argv);
        if (strcmp(sub, "show") == 0 || strcmp(sub, "list") == 0 || strcmp(sub, "ls") == 0)
            return ip_link_show(argc, argv);
    }
    if (k == 1 && k + 1 < argc && (strcmp(argv[1], "addr") == 0 || strcmp(argv[1], "address") == 0 ||
                                    strcmp(argv[1], "a") == 0))
        return ip_addr(argc, argv);
    /* Either replaces this process or exits with 127 itself, so the return below only satisfies
       the function's type. */
    exec_real("ip", argv);
    return 127;
}

