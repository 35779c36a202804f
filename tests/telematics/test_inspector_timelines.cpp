// The inspector against its oracle: every timeline of timelines/ runs
// in-process on the fake seam; each recorded body is checked and decoded by
// the platform-side decoder (tests/peers/inspector_bodies.py) and the result
// must equal, line by line, what tests/peers/inspector_oracle.py expects.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>

#include "../runtime/support_rt.cpp"
#include "inspector_fixture.h"

namespace {

using namespace insp_test;

// Runs cmd through the shell and returns its standard output. The status is -1 when popen fails
// and otherwise the wait status from pclose, so 0 means a normal exit with code 0.
std::string run_cmd(const std::string &cmd, int *status)
{
    std::string text;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) {
        *status = -1;
        return text;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    *status = pclose(f);
    return text;
}

// Sorted because readdir promises no order. A directory that cannot be opened gives an empty list,
// not an error.
std::vector<std::string> timeline_files()
{
    std::vector<std::string> v;
    DIR *d = opendir(timelines_dir().c_str());
    if (!d)
        return v;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        // The size is tested first so that the subtraction cannot wrap, and a bare ".tl" is left
        // out because it would give an empty test name.
        if (n.size() > 3 && n.substr(n.size() - 3) == ".tl")
            v.push_back(n.substr(0, n.size() - 3));
    }
    closedir(d);
    std::sort(v.begin(), v.end());
    return v;
}

class Timeline : public ::testing::TestWithParam<std::string> {};

TEST_P(Timeline, MatchesOracle)
{
    std::string tl = timelines_dir() + GetParam() + ".tl";
    std::vector<std::string> got = run_timeline(tl);
    std::string raw = rt_dir() + "recorded.txt";
    std::string text;
    for (const auto &l : got)
        text += l + "\n";
    write_text(raw, text);
    std::string peers = std::string(KXB_SOURCE_DIR) + "/tests/peers/";
    int st = 0;
    std::string decoded = run_cmd("/usr/bin/python3 " + peers + "inspector_bodies.py " + raw, &st);
    ASSERT_EQ(0, st) << "a body broke its layout; recorded:\n" << text;
    std::string want = run_cmd("/usr/bin/python3 " + peers + "inspector_oracle.py " + tl, &st);
    ASSERT_EQ(0, st);
    std::istringstream a(decoded), b(want);
    std::string la, lb;
    int line = 0;
    // Goes on until both outputs have ended, so a missing or surplus line fails too: with three
    // decoded lines against four expected, pass 4 compares the oracle's line with "(nothing)".
    for (;;) {
        bool ga = static_cast<bool>(std::getline(a, la));
        bool gb = static_cast<bool>(std::getline(b, lb));
        line++;
        if (!ga && !gb)
            break;
        ASSERT_EQ(gb ? lb : "(nothing)", ga ? la : "(nothing)") << "output line " << line;
    }
}

// The file name becomes part of the test name, where gtest accepts only letters, digits and
// underscores, so timeline files must be named accordingly.
INSTANTIATE_TEST_SUITE_P(Inspector, Timeline, ::testing::ValuesIn(timeline_files()),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param; });

}  // namespace
