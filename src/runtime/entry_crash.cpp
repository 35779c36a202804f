// The crash handler. A crash may come from inside malloc or while any lock is
// held, so the handler makes only async-signal-safe calls: everything it
// needs (program path, debugger arguments, pid text) is prepared when it is
// installed, it writes with write(2), forks with _Fork (glibc's fork runs
// handlers and takes locks) and starts the debugger with execve, without a
// shell, so the program's path never reaches one.
#include "runtime/entry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/utils.h"

extern char **environ;

namespace {

char exe_path[PATH_MAX];
bool have_exe = false;
char gdb_path[PATH_MAX] = "/usr/bin/gdb";
char pid_text[24];
char *gdb_argv[9];

const char debug_script[] = "/usr/bin/debug_script";
const char dump_file[] = "./gdb_sigal.txt";

// The debugger through PATH, as the shell would find it.
void find_gdb()
{
    const char *path = getenv("PATH");
    if (!path || !*path)
        path = "/usr/bin:/bin";
    while (*path) {
        const char *end = strchr(path, ':');
        size_t len = end ? static_cast<size_t>(end - path) : strlen(path);
        char candidate[PATH_MAX];
        if (len > 0 && len + 5 < sizeof(candidate)) {
            memcpy(candidate, path, len);
            memcpy(candidate + len, "/gdb", 5);
            if (access(candidate, X_OK) == 0) {
                memcpy(gdb_path, candidate, len + 5);
                return;
            }
        }
        if (!end)
            break;
        path = end + 1;
    }
}

// "caught signal %d, setting flaq to quit.\n", formatted by hand.
void say_caught(int signum)
{
    char buf[64];
    const char head[] = "caught signal ";
    const char tail[] = ", setting flaq to quit.\n";
    size_t n = 0;
    memcpy(buf, head, sizeof(head) - 1);
    n += sizeof(head) - 1;
    char digits[12];
    int nd = 0;
    unsigned v = signum < 0 ? 0u : static_cast<unsigned>(signum);
    do {
        digits[nd++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && nd < 11);
    while (nd)
        buf[n++] = digits[--nd];
    memcpy(buf + n, tail, sizeof(tail) - 1);
    n += sizeof(tail) - 1;
    write_all(STDOUT_FILENO, buf, n);
}

void run_debugger()
{
    pid_t pid = _Fork();
    if (pid < 0)
        return;
    if (pid == 0) {
        // A dump shows locals, which may hold keys: only the owner reads it.
        int fd = open(dump_file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            _exit(127);
        if (fd != STDOUT_FILENO) {
            dup2(fd, STDOUT_FILENO);
            close(fd);
        }
        execve(gdb_path, gdb_argv, environ);
        _exit(127);
    }
    // Lets the debugger attach where ptrace is limited to descendants.
    prctl(PR_SET_PTRACER, static_cast<unsigned long>(pid), 0, 0, 0);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void do_nothing(int) {}

void install(int signum, void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(signum, &sa, nullptr);
}

}  // namespace

void sig_handler_quit(int signum)
{
    int saved_errno = errno;
    say_caught(signum);
    if (have_exe)
        run_debugger();
    if (signum == SIGABRT) {
        // abort() raised it: its own second raise ends the process.
        errno = saved_errno;
        return;
    }
    // Never reported as success: the process ends by SIGABRT.
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGABRT, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGABRT);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    abort();
}

void entry_install_signal_handlers()
{
    ssize_t n = readlink("/proc/self/exe", exe_path, sizeof(exe_path) - 1);
    have_exe = n > 0;
    exe_path[have_exe ? n : 0] = '\0';
    find_gdb();
    snprintf(pid_text, sizeof(pid_text), "%d", static_cast<int>(getpid()));
    static char a_gdb[] = "gdb", a_n[] = "-n", a_batch[] = "-batch", a_x[] = "-x", a_p[] = "-p";
    static char a_script[sizeof(debug_script)];
    memcpy(a_script, debug_script, sizeof(debug_script));
    char *args[] = {a_gdb, a_n, a_batch, a_x, a_script, exe_path, a_p, pid_text, nullptr};
    memcpy(gdb_argv, args, sizeof(args));

    install(SIGINT, sig_handler_quit);
    install(SIGSEGV, sig_handler_quit);
    install(SIGABRT, sig_handler_quit);
    install(SIGTERM, sig_handler_quit);
    // A write to a closed peer fails with EPIPE and the writer handles it. A
    // handler, not SIG_IGN: an ignored signal would stay ignored in every
    // program that system() and popen() start.
    install(SIGPIPE, do_nothing);
    // The thread pool's workers may take SIGUSR1 over; until then it must
    // not end the process.
    install(SIGUSR1, do_nothing);
}
