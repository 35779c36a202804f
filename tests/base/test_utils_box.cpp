// The input-device lookup against real input devices made through uinput.
// Skipped outside the test box.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <string>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "base/utils.h"
#include "utils_box.h"
#include "../support/log_capture.h"

namespace {

// A switch device of the given name; -1 when it cannot be made.
int make_device(const char *name)
{
    // The uinput device lives only as long as this descriptor stays open, so the caller must keep
    // it until it is done with the device.
    int fd = open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // Event type and switch bit have to be declared before UI_DEV_CREATE, since the kernel refuses
    // these calls on a device already created.
    ioctl(fd, UI_SET_EVBIT, EV_SW);
    ioctl(fd, UI_SET_SWBIT, SW_LID);
    struct uinput_setup us;
    memset(&us, 0, sizeof(us));
    us.id.bustype = BUS_VIRTUAL;
    snprintf(us.name, sizeof(us.name), "%s", name);
    if (ioctl(fd, UI_DEV_SETUP, &us) < 0 || ioctl(fd, UI_DEV_CREATE) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string name_of(int fd)
{
    // The ioctl writes at most 127 bytes, so the last of the 128 stays zero and ends the string.
    // If it fails, the result is an empty name.
    char n[128] = {};
    ioctl(fd, EVIOCGNAME(127), n);
    return n;
}

class InputBox : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_OUTSIDE_THE_BOX();
        logcap::start();
    }
};

TEST_F(InputBox, FindsADeviceByTheStartOfItsName)
{
    int other = make_device("kxb-motion");
    int keys = make_device("gpio-keys");
    ASSERT_GE(other, 0) << strerror(errno);
    ASSERT_GE(keys, 0) << strerror(errno);
    // The device nodes appear on their own (devtmpfs): wait for them.
    int fd = -1;
    // Up to 3000 tries with 10 ms between them, about 30 s. A miss prints a line to stdout, so
    // each try is captured to keep the test output readable.
    for (int i = 0; i < 3000 && fd < 0; i++) {
        testing::internal::CaptureStdout();
        fd = open_input_dev("gpio-keys", O_RDONLY);
        testing::internal::GetCapturedStdout();
        if (fd < 0)
            usleep(10000);
    }
    ASSERT_GE(fd, 0) << "no event node under /dev/input for a uinput device "
                        "(is the guest's evdev module loaded?)";
    EXPECT_EQ("gpio-keys", name_of(fd));
    close(fd);

    fd = open_input_dev("kxb-mo", O_RDONLY);  // a prefix is enough
    ASSERT_GE(fd, 0);
    EXPECT_EQ("kxb-motion", name_of(fd));
    close(fd);

    testing::internal::CaptureStdout();
    // This name begins with the whole of "gpio-keys", a device that exists. The match must run one
    // way only: the name asked for may be shorter than the device's, not longer.
    EXPECT_EQ(-1, open_input_dev("gpio-keys-not-there", O_RDONLY));
    EXPECT_EQ("couldn't find 'gpio-keys-not-there' input device\n",
              testing::internal::GetCapturedStdout());
    ioctl(keys, UI_DEV_DESTROY);
    ioctl(other, UI_DEV_DESTROY);
    close(keys);
    close(other);
}

} // namespace
