// The DTC services of the box's UDS server. The DTC records, their status
// and the enabling conditions fill dtc_hl; while it is empty the services
// answer as for a file without DTCs.
#include "base/config_array.h"
#include "base/hashlist.h"
#include "base/log.h"
#include "base/octstr.h"
#include "diagnostics/uds_if/uds_if.h"

namespace {

bool no_dtcs(proc_uds_if *u)
{
    return !u->dtc_hl || hashlist_size(u->dtc_hl) == 0;
}

}  // namespace

void uds_if_dtc_load(proc_uds_if *u, config_array *)
{
    // The DTC arrays are not read yet: the box keeps no DTC of its own.
    if (!u->dtc_hl)
        u->dtc_hl = hashlist_create();
}

int diag_ctrl_check(proc_uds_if *u, int check)
{
    if (!check) {
        u->ctlDtcSet = 0;
        return 0;
    }
    // Without DTCs nothing is recorded, whatever the conditions.
    if (no_dtcs(u))
        return u->ctlDtcSet;
    return u->ctlDtcSet;
}

void _uds_if_RNODTCBSM(proc_uds_if *u, const uint8_t *, int)
{
    uds_if_nrc(u, RDTCI, UDS_NRC_SFNS);
}

void _uds_if_RDTCBSM(proc_uds_if *u, const uint8_t *, int)
{
    uds_if_nrc(u, RDTCI, UDS_NRC_SFNS);
}

void _uds_if_RSUPDTC(proc_uds_if *u, const uint8_t *, int)
{
    uds_if_nrc(u, RDTCI, UDS_NRC_SFNS);
}

void _uds_if_CDTCI(proc_uds_if *u, const uint8_t *, int len)
{
    if (len < 3) {
        uds_if_nrc(u, CDTCI, UDS_NRC_IMLOIF);
        return;
    }
    if (uds_if_save_config(u) == 0) {
        uint8_t a[1] = {CDTCI + 0x40};
        uds_if_answer(u, a, 1);
    } else {
        uds_if_nrc(u, CDTCI, UDS_NRC_ROOR);
    }
}

void _uds_if_CTLDTC(proc_uds_if *u, const uint8_t *req, int len)
{
    if (len < 1) {
        uds_if_nrc(u, CTLDTC, UDS_NRC_IMLOIF);
        return;
    }
    if (req[0] == 0x01)
        diag_ctrl_check(u, 1);
    else if (req[0] == 0x02)
        diag_ctrl_check(u, 0);
    config_set_value_int(u->ca, octstr_imm("dtc_en"), u->ctlDtcSet);
    uint8_t a[2] = {CTLDTC + 0x40, req[0]};
    uds_if_answer(u, a, 2);
}
