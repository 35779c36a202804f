#pragma once
// A configuration manager over a private directory, for tests of code that
// reads its keys: a main file naming a system file that writes go to. Made
// once per process; keys are then set per test. The manager cannot forget a
// key, so a test of an absent key runs in a binary that never sets it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/config_manager.h"
#include "base/octstr.h"
#include "telematics/vyk_pto_req.h"

namespace conf_fixture {

inline std::string &dir()
{
    static std::string d;
    return d;
}

inline void write_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fputs(text.c_str(), f);
    fclose(f);
}

inline void start()
{
    if (!dir().empty())
        return;
    char tmpl[] = "/tmp/kxb_telematics_conf_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir() = tmpl;
    std::atexit([] { std::filesystem::remove_all(dir()); });
    // The sidecars must not go to their fixed paths on this machine.
    static std::string sys = dir() + "/sys_config.xml", side = dir() + "/md5_sys_config",
                       bak = dir() + "/sys_config_bak.xml", bak_side = dir() + "/md5_sys_config_bak";
    md5path[0] = {sys.c_str(), side.c_str()};
    md5path[1] = {bak.c_str(), bak_side.c_str()};
    ASSERT_EQ(confpath_set((dir() + "/").c_str()), 0);
    static std::string ins = dir() + "/inspector_config.xml";
    vyk_pto_set_inspector_path(ins.c_str());
    write_file(dir() + "/config.xml",
               "<config><array name=\"config_manager\">"
               "<key name=\"sys_config_file\">sys_config.xml</key></array></config>");
    write_file(sys, "<config></config>");
    ASSERT_EQ(config_manager_init((dir() + "/config.xml").c_str()), 0);
}

inline void set(const char *key, const char *value)
{
    octstr *v = octstr_str_create(value);
    config_manager_set_value(octstr_imm(key), v);
    octstr_destroy(v);
}

} // namespace conf_fixture
