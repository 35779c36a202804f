// Fuzz target: the listing of an update archive (gzip'd or plain tar) that
// decides whether tar may unpack it. The input is the archive, read from a
// memory file as the download reads "/tmp/tmp_file"; nothing is written.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/update_unpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int fd = memfd_create("archive", MFD_CLOEXEC);
    if (fd < 0)
        abort();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size))
        abort();
    lseek(fd, 0, SEEK_SET);
    char why[300];
    int rc = update_archive_list_fd(fd, 1 << 20, why, sizeof why);
    // a refusal always says why
    if (rc != 0 && why[0] == '\0')
        abort();
    if (rc != 0 && strnlen(why, sizeof why) == sizeof why)
        abort();
    return 0;
}
