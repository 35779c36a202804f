// The "tmp" CAN trace reader over any file: each record read back is a
// whole can_data with a data string of its own.
#include <cstdlib>
#include <cstring>

#include "base/can_data.h"
#include "base/can_trace.h"
#include "base/octstr.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static octstr *base;
    if (!base) {
        fuzz::setup();
        can_trace_register_formats();
        base = octstr_str_create((fuzz::dir() + "trace").c_str());
    }
    fuzz::write_file(fuzz::dir() + "trace.tmp",
                     std::string(reinterpret_cast<const char *>(data), size));
    file *f = file_create("tmp");
    if (!f)
        abort();
    if (file_open(f, base, "r") == 0) {
        for (int n = 0; n < 1000000; n++) {
            octstr *o = file_read(f, 0);
            if (!o)
                break;
            if (octstr_len(o) != int(sizeof(can_data)))
                abort();
            can_data c;
            memcpy(&c, o->data, sizeof c);
            if (!c.data)
                abort();
            octstr_destroy(c.data);
            octstr_destroy(o);
        }
        file_close(f);
    }
    file_destroy(f);
    return 0;
}
