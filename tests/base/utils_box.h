#pragma once
// For the utility, fatal-error and GPIO programs that act on the system:
// they run only inside the test box, and skip everywhere else.
#include <fstream>
#include <string>
#include <unistd.h>

namespace box {

inline bool inside()
{
    return access("/run/testbox", F_OK) == 0 && access("/run/testbox.d/journal", F_OK) == 0;
}

// Lines of the command journal equal to line.
inline int journal_count(const std::string &line)
{
    std::ifstream f("/run/testbox.d/journal");
    std::string l;
    int n = 0;
    while (std::getline(f, l))
        n += l == line;
    return n;
}

// A GPIO line of the box's /sys/class/gpio (the kernel's rules: a write to
// an input's value fails, "out" drives low) as the box starts it: exported,
// an input, active high, no edge, nothing applied from outside.
inline void gpio_line_reset(int n)
{
    const std::string d = "/sys/class/gpio/gpio" + std::to_string(n);
    if (access(d.c_str(), F_OK) != 0)
        std::ofstream("/sys/class/gpio/export") << n;
    std::ofstream(d + "/edge") << "none";
    std::ofstream(d + "/direction") << "in";
    std::ofstream(d + "/active_low") << "0";
    std::ofstream("/run/testbox.d/gpio/gpio" + std::to_string(n) + "/level") << "0";
}

// The level the outside applies to a line (what an input reads), through
// the test box's side door.
inline void gpio_line_drive(int n, int level)
{
    std::ofstream("/run/testbox.d/gpio/gpio" + std::to_string(n) + "/level") << level;
}

// The line's electrical level: 0, 1, or -1 when it cannot be read.
inline int gpio_line_level(int n)
{
    std::ifstream f("/run/testbox.d/gpio/gpio" + std::to_string(n) + "/level");
    int v = -1;
    f >> v;
    return v;
}

} // namespace box

#define SKIP_OUTSIDE_THE_BOX()                                                 \
    do {                                                                       \
        if (!box::inside())                                                    \
            GTEST_SKIP() << "acts on the system: runs only in the test box";   \
    } while (0)
