// Fuzz target: the listing of an update archive (a gzip'd tar) that decides
// whether tar may unpack it, and the stream it hands tar. The input is the
// archive, read from a memory file as the download reads "/tmp/tmp_file";
// an input that does not begin as gzip does is gzip'd here first, so that
// the tar headers themselves are explored as well as the gzip framing. Properties: a refusal always says why;
// what an accepted archive hands tar is whole blocks ending with the end
// blocks, and listed again (gzip'd) it is accepted and handed on unchanged.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/update_unpack.h"

namespace {

std::string gzip(const uint8_t *data, size_t size)
{
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        abort();
    std::string out(deflateBound(&z, uLong(size)) + 64, '\0');
    z.next_in = const_cast<Bytef *>(data);
    z.avail_in = uInt(size);
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END)
        abort();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

void put(int fd, const std::string &data)
{
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data.data(), data.size(), 0) != ssize_t(data.size()))
        abort();
    lseek(fd, 0, SEEK_SET);
}

std::string get(int fd)
{
    off_t n = lseek(fd, 0, SEEK_END);
    std::string out(size_t(n), '\0');
    if (n > 0 && pread(fd, out.data(), out.size(), 0) != n)
        abort();
    return out;
}

// The listing of in: its result, what it handed on in *out.
int list(int in, int out_fd, const std::string &archive, std::string *out)
{
    put(in, archive);
    if (ftruncate(out_fd, 0) != 0)
        abort();
    lseek(out_fd, 0, SEEK_SET);
    char why[300];
    int rc = update_archive_stream(in, 1 << 20, 4096, out_fd, why, sizeof why);
    // a refusal always says why
    if (rc != 0 && (why[0] == '\0' || strnlen(why, sizeof why) == sizeof why))
        abort();
    *out = get(out_fd);
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int in = memfd_create("archive", MFD_CLOEXEC);
    static int out = memfd_create("stream", MFD_CLOEXEC);
    if (in < 0 || out < 0)
        abort();
    bool gzipped = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
    std::string archive = gzipped ? std::string(reinterpret_cast<const char *>(data), size)
                                  : gzip(data, size);
    std::string stream, again;
    if (list(in, out, archive, &stream) != 0)
        return 0;
    if (stream.size() % 512 != 0 || stream.size() < 1024 ||
        stream.compare(stream.size() - 1024, 1024, std::string(1024, '\0')) != 0)
        abort();
    std::string regz = gzip(reinterpret_cast<const uint8_t *>(stream.data()), stream.size());
    if (list(in, out, regz, &again) != 0 || again != stream)
        abort();
    return 0;
}
