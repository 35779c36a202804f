// Fuzz target: the update description reader and the check of its parts.
// The input is the description; its base directory holds two files (one
// whose MD5 the seeds name, one other) and a link out of it, so that the
// checks reach every outcome. Nothing outside the base may be touched:
// the check only reads, and the target removes nothing.
#include <sys/stat.h>
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/config_array.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/update_desc.h"
#include "fuzz_support.h"

namespace {

std::string base, desc;

void setup()
{
    sysbuf_init();
    octstr_init();
    fuzz::setup();
    const std::string &d = fuzz::dir();
    base = d + "update/";
    mkdir(base.c_str(), 0700);
    mkdir((base + "sub").c_str(), 0700);
    fuzz::write_file(base + "mcu2.bin", "mcu2 firmware");
    fuzz::write_file(base + "sub/kxb.tar", "kxb software");
    fuzz::write_file(d + "outside", "outside");
    symlink((d + "outside").c_str(), (base + "link").c_str());
    desc = d + "update.xml";
}

int seen(const update_part *p, void *arg)
{
    int *n = static_cast<int *>(arg);
    // The path is always the base directory's.
    if (p->path && std::string(p->path).compare(0, base.size(), base) != 0)
        abort();
    if (p->result == UPDATE_PART_GOOD && !p->path)
        abort();
    (*n)++;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (base.empty())
        setup();
    fuzz::write_file(desc, std::string(reinterpret_cast<const char *>(data), size));
    config_array *d = update_desc_read(desc.c_str());
    config_array *parts = update_desc_parts(d);
    int n = 0;
    int checked = update_desc_check(parts, base.c_str(), seen, &n);
    if (checked != n)
        abort();
    config_array_destroy(d);
    // the path rule alone, on the raw input
    octstr *f = octstr_create(data, static_cast<int>(size));
    update_part_file_ok(f);
    octstr_destroy(f);
    return 0;
}
