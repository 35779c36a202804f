/*
 * Turns delivered events into plain values that a test can compare once the event itself is gone.
 * A test registers record for the identifiers it cares about; the handler appends to g_posted in
 * delivery order, and the test reads and clears that vector between steps. Nothing guards the
 * vector, so handler and reader have to run on the same thread.
 */
#pragma once
// The update displays' events as the in-process tests record them: the
// event's numbers in order, and its text.
#include <string>
#include <vector>

#include "base/octstr.h"
#include "runtime/event_catalogue.h"

struct posted {
    int id;
    std::vector<int> ints;
    std::string text;
};
inline std::vector<posted> g_posted;

inline void record(event *e, void *)
{
    posted p{e->name, {}, {}};
    // The identifier decides which concrete type the event is cast to.
    switch (e->name) {
    case EVENT_PROC_NEAR_CTRL_RET: {
        auto *r = reinterpret_cast<event_proc_near_ctrl_ret *>(e);
        p.ints = {r->sock, r->opt, r->ret};
        break;
    }
    case EVENT_PROC_HU_RET: {
        auto *r = reinterpret_cast<event_proc_hu_ret *>(e);
        p.ints = {r->API_index, r->msg_index, r->result};
        break;
    }
    case EVENT_PROC_HU_VERSION_RET: {
        auto *r = reinterpret_cast<event_proc_hu_version_ret *>(e);
        p.ints = {r->result};
        // Built with an explicit length, so zero bytes inside the version are kept.
        p.text = std::string(octstr_get_cstr(r->os), static_cast<size_t>(octstr_len(r->os)));
        break;
    }
    case EVENT_PROC_OTA_REPORT: {
        auto *r = reinterpret_cast<event_proc_ota_report *>(e);
        p.ints = {r->id, r->status, r->num};
        break;
    }
    case EVENT_PROC_OTA_HMI_APP_STATUS:
        p.ints = {reinterpret_cast<event_proc_ota_hmi_app_status *>(e)->app_in_operation};
        break;
    case EVENT_PROC_OTA_HMI_HU_STATUS:
        p.ints = {reinterpret_cast<event_proc_ota_hmi_hu_status *>(e)->hu_in_operation};
        break;
    // Still recorded, with no numbers and no text.
    default:
        break;
    }
    g_posted.push_back(p);
}

