#pragma once
// The platform link of the link targets, made once: no settings file (the
// requests that would save it answer 1), diagnosis scripts in the run's
// private directory.
#include <string>

#include "base/octstr.h"
#include "base/sysbuf.h"
#include "fuzz_support.h"
#include "telematics/proc_vyk_remote.h"
#include "telematics/vyk_pto_req.h"

namespace fuzz {

inline proc_vyk_remote *remote_link()
{
    sysbuf_init();
    setup();
    proc_module_vyk_remote_register();
    octstr_init();
    vyk_pto_set_inspector_path("/nonexistent/kxb_fuzz/inspector_config.xml");
    vyk_pto_init();
    static std::string diag = dir() + "diagnose/";
    vyk_remote_set_diag_default(diag.c_str());
    auto *p = static_cast<proc_vyk_remote *>(proc_vyk_remote_create());
    p->name = octstr_str_create("vyk-remote");
    return p;
}

} // namespace fuzz
