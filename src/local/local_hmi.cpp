/*
 * Holds the ECU name table and two checks on call arguments: whether a text is a plain file name,
 * and whether its number lies within given bounds.
 */
#include "local/local_hmi.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/octstr.h"

const char *const VYK_ECU_Names[42] = {
    "Unknown ECU", "ABS", "AC",  "ACC",      "AVM",  "BCM",  "DCM",     "DsNOx", "DSM",  "EBS", "ECAS",
    "EGR",         "EMS", "EPB", "EPS",      "ESCL", "ESP",  "FM",      "Gateway", "Handle", "IBS", "IC",
    "LDW",         "MICU", "MSW", "NOx",     "NVS",  "PM",   "PPS",     "PS",    "Retarder", "RLS", "Roof",
    "TCO",         "TCU", "TPMS", "UQS",     "UsNOx", "VCU", "VGT",     "BRIX",  "ZF TCU",
};

bool hmi_plain_file_name(const octstr *name)
{
    int n = octstr_len(name);
    const char *t = octstr_get_cstr(name);
    // The length test comes first, so both memchr calls scan 1 to 255 bytes.
    if (n < 1 || n > 255 || memchr(t, '/', n) || memchr(t, '\0', n))
        return false;
    return strcmp(t, ".") != 0 && strcmp(t, "..") != 0;
}

bool hmi_text_number(const octstr *text, long long lo, long long hi, long long *out)
{
    // strtoll sets errno on overflow but never clears it: an old ERANGE would refuse a good
    // number.
    errno = 0;
    long long v = strtoll(octstr_get_cstr(text), nullptr, 10);
    if (errno == ERANGE || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}
