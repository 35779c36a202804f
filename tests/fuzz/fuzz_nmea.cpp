// Fuzz target of the GNSS receiver's byte stream: arbitrary bursts through
// the receive buffer, the splitter and the sentence decoders, as the tick
// takes them; every sentence is also decoded without its checksum check.
#include <cstddef>
#include <cstdint>

#include "base/octstr.h"
#include "base/sysbuf.h"
#include "vehicle/gnss/nmea.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static octstr *buf = nullptr;
    static gps_nmea_type rec;
    if (!buf) {
        sysbuf_init();
        octstr_init();
        buf = gps_buf_create();
    }
    // The first byte splits the input into two receives, so that sentences
    // cut across ticks are covered too.
    size_t cut = size ? data[0] % (size + 1) : 0;
    gps_buf_append(buf, data, static_cast<long>(cut));
    gps_buf_process(buf, &rec);
    gps_buf_append(buf, data + cut, static_cast<long>(size - cut));
    gps_buf_process(buf, &rec);
    gps_nmea_type raw{};
    gps_msg_pro_data(&raw, reinterpret_cast<const char *>(data), size);
    return 0;
}
