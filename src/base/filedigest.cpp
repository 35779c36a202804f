// MD5 digests of files.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "base/log.h"
#include "base/octstr.h"
#include "base/utils.h"

// Feeds the file to the digest in pieces of up to 16384 bytes, so memory use does not grow with
// the file. Returns 1 with 16 raw bytes in digest, or 0 with digest left as it was.
int file_md5_calc(const char *path, unsigned char *digest)
{
    if (!path || !digest)
        return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        log_error("open %s failed", path);
        return 0;
    }
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    int ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
    unsigned char buf[16384];
    while (ok) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // A digest of half a file must never pass for the file's.
            log_error("read %s failed: %s", path, strerror(errno));
            ok = 0;
            break;
        }
        if (n == 0)
            break;
        ok = EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n)) == 1;
    }
    unsigned int len = 0;
    unsigned char out[EVP_MAX_MD_SIZE];
    if (ok)
        ok = EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == 16;
    // The result passes through out, so the caller's buffer is written only after every read and
    // digest step has succeeded.
    if (ok)
        memcpy(digest, out, 16);
    // A failed allocation also arrives here; EVP_MD_CTX_free accepts null.
    EVP_MD_CTX_free(ctx);
    close(fd);
    return ok ? 1 : 0;
}

int md5_calc(const void *data, size_t len, unsigned char *digest)
{
    // Null data is accepted when len is 0, which gives the digest of empty input.
    if ((!data && len) || !digest)
        return 0;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(data, len, out, &n, EVP_md5(), nullptr) != 1 || n != 16)
        return 0;
    memcpy(digest, out, 16);
    return 1;
}

int file_md5_check(const char *path, const octstr *digest)
{
    unsigned char md[16];
    if (!file_md5_calc(path, md))
        return 0;
    // The expected digest is 16 raw bytes, not 32 hex characters. A null digest or another length
    // counts as a mismatch and is reported below in the same way.
    if (digest && octstr_len(digest) == 16 && memcmp(octstr_get_cstr(digest), md, 16) == 0) {
        log_debug("right MD5 digest  %s ", path);
        return 1;
    }
    log_error("update file MD5 check error  %s !", path);
    log_debug("calculated MD5 digest:");
    octstr *calc = octstr_create(md, 16);
    octstr_dump(calc);
    octstr_destroy(calc);
    log_debug("configed MD5 digest:");
    octstr_dump(digest);
    return 0;
}
