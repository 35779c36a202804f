// The test box: at the point that "/run/testbox.d/stop_at" names, the
// program says so on its standard error and stops there (a power-cut test
// then cuts the guest's power); every other point passes.
#include "platform/step.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

void platform_step(const char *name)
{
    int fd = open("/run/testbox.d/stop_at", O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return;
    char want[64] = "";
    ssize_t n = read(fd, want, sizeof want - 1);
    close(fd);
    if (n <= 0)
        return;
    want[n] = '\0';
    want[strcspn(want, "\r\n")] = '\0';
    if (!name || strcmp(want, name) != 0)
        return;
    fprintf(stderr, "kxb stopped at step %s\n", name);
    fflush(stderr);
    for (;;)
        pause();
}
