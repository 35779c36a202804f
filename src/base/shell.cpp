// The command runners: two through the shell (system and a killed-after-a-
// time-out variant) and the argument-vector runners for outside input.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "base/log.h"
#include "base/shell_status.h"
#include "base/utils.h"

void shell_log_status(int level, const char *command, int status)
{
    if (WIFSIGNALED(status))
        log_at(level, "%s abnormal termination,signal number =%d", command, WTERMSIG(status));
    else if (WIFSTOPPED(status))
        log_at(level, "%s process stopped, signal number =%d", command, WSTOPSIG(status));
    else if (WIFEXITED(status))
        log_at(level, "%s normal termination, exit rt = %d", command, WEXITSTATUS(status));
}

int system_call_with_check(const char *command)
{
    log_debug("exe system %s", command);
    // Not system(): it ignores SIGINT in the whole process while the command
    // runs, and a stop asked for then would be lost.
    int status = system_ex(command, 0);
    if (status == -1) {
        log_error("cmd %s, fatal error occured: %d error :%s", command, status, strerror(errno));
    } else if (status == 0) {
        log_debug("%s normal termination, exit rt = %d", command, 0);
    } else {
        log_warning("cmd %s, fatal error occured: %d error :%s", command, status, strerror(errno));
        shell_log_status(LOG_LEVEL_DEBUG, command, status);
    }
    return status;
}

// Sleeps the whole time even when signals interrupt it.
static void sleep_full(int seconds)
{
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += seconds;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {
    }
}

static pid_t wait_child(pid_t pid, int *status)
{
    pid_t r;
    do {
        r = waitpid(pid, status, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

int system_ex(const char *command, int seconds)
{
    if (!command)
        return -1;
    // Nothing here touches a process-wide disposition: another thread may run
    // a command at the same time, and a SIGINT must still stop the program.
    // The child gets the signal defaults and the empty mask a command
    // expects. Spawned as system() does (no copy of this process's pages:
    // a fork of a large process costs more than a short command itself).
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0)
        return -1;
    sigset_t dfl, none;
    sigemptyset(&dfl);
    sigaddset(&dfl, SIGINT);
    sigaddset(&dfl, SIGQUIT);
    sigaddset(&dfl, SIGCHLD);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &dfl);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    char sh[] = "sh", dash_c[] = "-c";
    char *argv[] = {sh, dash_c, const_cast<char *>(command), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        // no process (-1), or a shell that could not run: status 127, as
        // system() reports it
        return rc == EAGAIN || rc == ENOMEM ? -1 : W_EXITCODE(127, 0);
    }
    if (seconds >= 1) {
        sleep_full(seconds);
        kill(pid, SIGKILL);
    }
    int status = 0;
    return wait_child(pid, &status) == pid ? status : -1;
}

// ------------------------------------------------ argument-vector runners

namespace {

// Forks and executes; the child reports a failed exec through a
// close-on-exec pipe, so the parent can tell it from the program's own exit
// status. The child does nothing but async-signal-safe calls: this process
// has many threads, and one of them may hold the log's or the pool's lock.
pid_t spawn(const char *file, char *const argv[], int in_fd, int out_fd, bool merge_err = false)
{
    int errpipe[2];
    if (pipe2(errpipe, O_CLOEXEC) < 0) {
        log_error("run child process failed[%s].", strerror(errno));
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        close(errpipe[0]);
        close(errpipe[1]);
        log_error("run child process failed[%s].", strerror(err));
        return -1;
    }
    if (pid == 0) {
        close(errpipe[0]);
        if (in_fd >= 0 && in_fd != STDIN_FILENO)
            dup2(in_fd, STDIN_FILENO);
        if (out_fd >= 0 && out_fd != STDOUT_FILENO)
            dup2(out_fd, STDOUT_FILENO);
        if (merge_err && out_fd >= 0)
            dup2(STDOUT_FILENO, STDERR_FILENO);
        execvp(file, argv);
        int err = errno;
        ssize_t w = write(errpipe[1], &err, sizeof(err));
        (void)w;
        _exit(1);
    }
    close(errpipe[1]);
    int err = 0;
    ssize_t n;
    do {
        n = read(errpipe[0], &err, sizeof(err));
    } while (n < 0 && errno == EINTR);
    close(errpipe[0]);
    if (n == static_cast<ssize_t>(sizeof(err))) {
        int status;
        wait_child(pid, &status);
        log_error("run child process failed[%s].", strerror(err));
        errno = err;
        return -1;
    }
    return pid;
}

int open_null(int flags)
{
    return open("/dev/null", flags | O_CLOEXEC);
}

} // namespace

int run_process_wait(pid_t pid)
{
    if (pid <= 0)
        return -1;
    int status = 0;
    if (wait_child(pid, &status) != pid)
        return -1;
    return status;
}

int run_process(const char *file, char *const argv[])
{
    if (!file || !argv)
        return -1;
    pid_t pid = spawn(file, argv, -1, -1);
    if (pid < 0)
        return -1;
    return run_process_wait(pid);
}

pid_t run_process2(const char *file, char *const argv[], int *to_child, int *from_child)
{
    return run_process2_merged(file, argv, to_child, from_child, 0);
}

pid_t run_process2_merged(const char *file, char *const argv[], int *to_child, int *from_child,
                          int merge_stderr)
{
    if (!file || !argv)
        return -1;
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    bool ok = true;
    if (to_child)
        ok = pipe2(in, O_CLOEXEC) == 0;
    else
        ok = (in[0] = open_null(O_RDONLY)) >= 0;
    if (ok && from_child)
        ok = pipe2(out, O_CLOEXEC) == 0;
    else if (ok)
        ok = (out[1] = open_null(O_WRONLY)) >= 0;
    pid_t pid = -1;
    if (ok)
        pid = spawn(file, argv, in[0], out[1], merge_stderr && from_child);
    else
        log_error("run child process failed[%s].", strerror(errno));
    // The child's ends are the child's alone now.
    if (in[0] >= 0)
        close(in[0]);
    if (out[1] >= 0)
        close(out[1]);
    if (pid < 0) {
        if (in[1] >= 0)
            close(in[1]);
        if (out[0] >= 0)
            close(out[0]);
        return -1;
    }
    if (to_child)
        *to_child = in[1];
    if (from_child)
        *from_child = out[0];
    return pid;
}

int run_process_lines(const char *file, char *const argv[], run_process_line_cb cb, void *ctx)
{
    int from = -1;
    pid_t pid = run_process2(file, argv, nullptr, &from);
    if (pid < 0)
        return -1;
    std::string pending;
    bool stopped = !cb;
    char buf[4096];
    for (;;) {
        ssize_t n = read(from, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (stopped)
            continue;   // drain, so the program is not cut off by SIGPIPE
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0, nl;
        while (!stopped && (nl = pending.find('\n', start)) != std::string::npos) {
            pending[nl] = '\0';
            if (cb(pending.c_str() + start, nl - start, ctx) != 0)
                stopped = true;
            start = nl + 1;
        }
        pending.erase(0, start);
    }
    if (!stopped && !pending.empty())
        cb(pending.c_str(), pending.size(), ctx);
    close(from);
    return run_process_wait(pid);
}
