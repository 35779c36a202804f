// The data store over damaged ring files (a power cut, a worn card, a
// planted file): the files are the input, the store opens them, reads and
// removes every record, appends, saves, and reads again after a reopen.
// Byte 0: bits 0-3 give file n a header whose CRC checks (so that the
// checks past the CRC are reached), bits 4-5 the store's kind; then up to
// four files "fz_NNN.dat", cut at the separator.
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <zlib.h>

#include "base/data_store.h"
#include "base/sysbuf.h"
#include "fuzz_support.h"

namespace {

int filter(const struct dirent *e)
{
    return is_data_store_file("fz", e);
}

long get_sec(const void *rec, int len)
{
    int64_t t = 0;
    if (len >= 8)
        memcpy(&t, rec, 8);
    return long(t);
}

const std::string &store_dir()
{
    static std::string d;
    if (d.empty()) {
        fuzz::setup();
        d = fuzz::dir() + "ds/";
        if (mkdir(d.c_str(), 0700) != 0)
            abort();
        static data_store_ops ops = {get_sec};
        static data_store_info info = {"fz", &ops};
        register_data_store_info(&info);
        register_data_store_file_filter("fz", filter);
    }
    return d;
}

// Reads and removes every record; how many there were.
int drain(data_store *ds)
{
    int n = 0;
    for (; n < 100000; n++) {
        void *rec = nullptr;
        int len = 0;
        int st = data_store_get_head(ds, &rec, &len);
        if (st != DS_FILE_STATUS_SUCCESS) {
            sysbuf_put(rec);
            break;
        }
        if (!rec || len < 0 || len > DS_MAX_VAR_RECORD)
            abort();
        sysbuf_put(rec);
        if (data_store_remove_head(ds) != 1)
            break;
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string &d = store_dir();
    if (size < 1)
        return 0;
    int flags = data[0];
    fuzz::clear_dir(d);
    std::vector<std::string> files = fuzz::pieces(data + 1, size - 1, 4);
    for (int n = 0; n < 4; n++) {
        std::string &f = files[size_t(n)];
        if (f.empty())
            continue;
        if ((flags >> n & 1) && f.size() >= DS_FILE_HEADER_SIZE) {
            uLong c = crc32(0L, reinterpret_cast<const Bytef *>(f.data()), 56);
            f[56] = char(c >> 24);
            f[57] = char(c >> 16);
            f[58] = char(c >> 8);
            f[59] = char(c);
        }
        char name[32];
        snprintf(name, sizeof name, "fz_%03d.dat", n);
        fuzz::write_file(d + name, f);
    }
    // (kind, limit, unit, fixed record length)
    constexpr int KINDS = 4;
    static const struct {
        int type, val;
        const char *unit;
        int data_len;
    } kinds[] = {
        {DS_FILE_LIMIT_DATA_COUNT, 3, nullptr, 0},
        {DS_FILE_LIMIT_FILE_SIZE, 256, "B", 0},
        {DS_FILE_LIMIT_DATA_COUNT, 4, nullptr, 16},
        {DS_FILE_LIMIT_TIME_PERIOD, 10, "s", 0},
    };
    const auto &k = kinds[(flags >> 4 & 3) % KINDS];
    data_store *ds = data_store_open("fz", d.c_str(), 4, k.data_len, k.type, k.val, k.unit, 0);
    if (!ds)
        return 0;
    drain(ds);
    unsigned char rec[32];
    memset(rec, 0x5A, sizeof rec);
    int64_t t = 1700000000;
    memcpy(rec, &t, sizeof t);
    data_store_append(ds, rec, k.data_len ? k.data_len : 24);
    data_store_append(ds, rec, k.data_len ? k.data_len : 9);
    data_store_save(ds);
    data_store_close(ds);
    ds = data_store_open("fz", d.c_str(), 4, k.data_len, k.type, k.val, k.unit, 0);
    if (!ds)
        return 0;
    drain(ds);
    data_store_close(ds);
    return 0;
}
