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

} // namespace box

#define SKIP_OUTSIDE_THE_BOX()                                                 \
    do {                                                                       \
        if (!box::inside())                                                    \
            GTEST_SKIP() << "acts on the system: runs only in the test box";   \
    } while (0)
