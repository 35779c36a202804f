// The test box: each slot's bytes in a file of its own, 0600 (they are
// secrets), written whole or not at all; every operation fails while the
// fail flag exists, so that tests can see a refusing store.
#include "platform/secstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <string>

namespace {

std::string store_dir = "/run/testbox.d/secstore";
std::string fail_flag = "/run/testbox.d/fail/secstore";

int store(const char *slot, int ops, const unsigned char *data, int len)
{
    if (ops != 1 || !data || len < 0)
        return -1;
    struct stat st;
    if (stat(fail_flag.c_str(), &st) == 0)
        return -1;
    // The parent must exist already: the stand-in makes only its own folder.
    if (mkdir(store_dir.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    std::string path = store_dir + "/" + slot;
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    int off = 0;
    while (off < len) {
        ssize_t n = write(fd, data + off, static_cast<size_t>(len - off));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            unlink(tmp.c_str());
            return -1;
        }
        off += static_cast<int>(n);
    }
    if (fsync(fd) != 0 || close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return len;
}

}  // namespace

extern "C" {
int PrivateKeyStoreOps(int ops, unsigned char *data, int len)
{
    return store("private_key", ops, data, len);
}

int CertificateStoreOps(int ops, unsigned char *data, int len)
{
    return store("certificate", ops, data, len);
}

int CACertificateROOTStoreOps(int ops, unsigned char *data, int len)
{
    return store("ca_root", ops, data, len);
}

int CACertificateDigitalSignatureStoreOps(int ops, unsigned char *data, int len)
{
    return store("ca_signature", ops, data, len);
}
}

void secstore_set_paths(const char *dir, const char *flag)
{
    if (dir)
        store_dir = dir;
    if (flag)
        fail_flag = flag;
}
