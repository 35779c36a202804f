#pragma once
// The framework module type "diagnostic": the home of the UDS tester. It
// reads "remote_diag_config.xml", builds the channels and nodes, serves the
// OTA client's UDS logical links (events from the D-Bus server) and runs an
// MCU2 update on EVENT_PROC_ECU_UPDATE.
struct config_array;
struct octstr;
struct diag_tester_conf;
struct rtu_module;

struct remote_update {
    int state;          // 0 idle, 1 an update is prepared or runs
    int node_id;        // the requester's identifier, echoed in the result
    octstr *node_name;
    octstr *file_path;
};

// The 33 values of a link request.
struct tester_dync_logical_channel_param {
    unsigned interface_id, CP_P2Max, CP_P2Star, CP_P3Func, CP_P3Phys,
        CP_RC78CompletionTimeout, CP_RC78Handling, CP_TesterPresentAddrMode,
        CP_TesterPresentHandling, CP_TesterPresentReqRsp, CP_TesterPresentSendType,
        CP_TesterPresentTime, CP_RepeatReqCountApp, CP_Ar, CP_As, CP_Bs, CP_Cr,
        CP_SendRemoteFrame, CP_BlockSize, CP_StMin, CP_CanMaxNumWaitFrames, CP_CanFillerByte,
        CP_CanFillerByteHandling, CP_RequestAddrMode, CP_CanFuncReqExtAddr,
        CP_CanFuncReqFormat, CP_CanFuncReqId, CP_CanPhysReqExtAddr, CP_CanPhysReqFormat,
        CP_CanPhysReqId, CP_CanRespUSDTExtAddr, CP_CanRespUSDTFormat, CP_CanRespUSDTId;
};

void rtu_register_diagnostic_modinfo();

// The tester configuration of a parsed "remote_diag_config.xml" tree; none
// (logged) when it is unusable. Freed with diag_conf_free.
diag_tester_conf *diag_conf_parse(config_array *tree);
void diag_conf_free(diag_tester_conf *conf);

// Where the MCU2 package is looked for ("/data/update/"); tests only.
void diag_set_update_dir(const char *dir);
