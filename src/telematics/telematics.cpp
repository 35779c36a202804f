/*
 * Registers the telematics proc types through one call, so a caller needs only telematics.h; each
 * component's own registration function is called once, in the order written here.
 */
#include "telematics/telematics.h"

#include "telematics/diag/proc_diagnose.h"
#include "telematics/inspector/inspector.h"
#include "telematics/proc_ftp_download.h"
#include "telematics/proc_vyk_accident_doubt_record.h"
#include "telematics/proc_vyk_remote.h"
#include "telematics/tsc/proc_vyk_tsc.h"

void telematics_register()
{
    proc_module_vyk_remote_register();
    proc_module_vyk_inspector_register();
    proc_module_vyk_tsc_register();
    proc_module_vyk_accident_doubt_record_register();
    proc_module_ftp_download_register();
    proc_module_diagnose_register();
}
