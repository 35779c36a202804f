#pragma once
// Releases what the modem layers allocated for a proc record of a test (the
// program's procs live as long as the process).
#include "base/hashlist.h"
#include "base/list.h"
#include "base/octstr.h"
#include "vehicle/modem/rild.h"

inline void rild_test_free(proc_rild *p)
{
    if (!p)
        return;
    hashlist_destroy(p->msg.resp_funcs);
    hashlist_destroy(p->msg.sms_funcs);
    if (p->deferred)
        list_destroy(p->deferred);
    for (octstr *o : {p->msg.last_cmd, p->sms_senders, p->pcui, p->ctrl_port, p->apn1, p->apn2})
        octstr_destroy(o);
    delete p;
}
