// APN texts for the dial command: they come from a tester and go inside the
// quotes of "AT^NDISDUP", so only the characters of a host name pass.
#include <cstring>
#include <string>

#include "base/config_manager.h"
#include "base/log.h"
#include "base/octstr.h"
#include "rild_internal.h"

namespace {
constexpr int APN_MAX = 100;
}

int rild_apn_text_valid(const octstr *text)
{
    int len = octstr_len(text);
    if (len < 1 || len > APN_MAX)
        return 0;
    for (int i = 0; i < len; i++) {
        int c = octstr_get_u8(text, i);
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == '_';
        if (!ok)
            return 0;
    }
    return 1;
}

octstr *rild_apn_load(const char *key)
{
    octstr *v = config_manager_get_value(octstr_imm(key));
    if (!v || octstr_len(v) == 0) {
        octstr_destroy(v);
        return nullptr;
    }
    if (!rild_apn_text_valid(v)) {
        // A '"', CR or LF would end the dial command and start another.
        log_error("invalid APN text in %s ignored [%s]", key,
                  rild_printable(std::string(octstr_get_cstr(v), static_cast<size_t>(octstr_len(v)))).c_str());
        octstr_destroy(v);
        return nullptr;
    }
    octstr *q = octstr_format("\"%s\"", octstr_get_cstr(v));
    octstr_destroy(v);
    return q;
}

int rild_huawei_dial(proc_rild *p, int cid, const octstr *apn)
{
    if ((cid != 1 && cid != 2) || !apn)
        return -1;
    octstr *inner = octstr_copy(apn, 1, octstr_len(apn) - 2);
    bool quoted = octstr_len(apn) >= 2 && octstr_get_u8(apn, 0) == '"' &&
                  octstr_get_u8(apn, octstr_len(apn) - 1) == '"' && rild_apn_text_valid(inner);
    octstr_destroy(inner);
    if (!quoted) {
        log_error("invalid APN for connection %d", cid);
        return -1;
    }
    octstr *cmd = octstr_format("AT^NDISDUP=%d,1,%s", cid, octstr_get_cstr(apn));
    int rc = rild_huawei_send_at_cmd(p, octstr_get_cstr(cmd));
    octstr_destroy(cmd);
    return rc;
}
