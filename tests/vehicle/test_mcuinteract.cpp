// The MCU2 link's vehicle model from the UDS settings file, on this machine
// with private files. The link's frames are tested in the test box
// (tests/box/test_mcu2link.py) against the simulated MCU2.
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../support/log_capture.h"
#include "vehicle/mcuinteract/mcuinteract.h"

namespace {

TEST(McuInteract, CarModelTable)
{
    logcap::start();
    struct {
        const char *what;
        const char *val;   // null: no key
        int model;
        const char *logged;
    } cases[] = {
        {"byte 15", "000102030405060708090a0b0c0d0e05", 5, nullptr},
        {"longer value", "000102030405060708090a0b0c0d0e0709", 7, nullptr},
        {"short", "0001020304", 0xFF, nullptr},
        {"not hex", "zz0102030405060708090a0b0c0d0e05", 0xFF, nullptr},
        {"missing", nullptr, 2, "can not find the car model,default is Lark"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        logcap::clear();
        char path[] = "/tmp/mcu2_uds.XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        std::string xml = "<config><array name=\"did\"><array name=\"ConfigurationInformation\">";
        if (c.val)
            xml += std::string("<key name=\"val\">") + c.val + "</key>";
        xml += "</array></array></config>\n";
        ASSERT_EQ(static_cast<ssize_t>(xml.size()), write(fd, xml.data(), xml.size()));
        close(fd);
        EXPECT_EQ(c.model, mcuinteract_read_car_model(path));
        if (c.logged) {
            EXPECT_TRUE(logcap::has(c.logged));
        }
        unlink(path);
    }
    EXPECT_EQ(2, mcuinteract_read_car_model("/nonexistent/uds_if_config.xml"));
}

}  // namespace
