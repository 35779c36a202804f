// The configuration-backed parts of the fatal-error policy: failure maxima
// of the network items, and the last fatal code with its repetition count.
#include <atomic>

#include "base/config_manager.h"
#include "base/fatal.h"
#include "base/log.h"
#include "base/octstr.h"

namespace {

constexpr int CONTINOUS_ERROR_MAX = 4;

struct network_item {
    const char *key;
    int dflt;
    // Atomic because set_fatal_error_param may replace the limit while network_check is comparing
    // against it.
    std::atomic<int> max;
    std::atomic<int> cnt;
};

// Order must follow the enum codes, because item_of indexes by offset: NETWORK_NDIS_FAILURE is 8,
// and 8 - 7 selects entry 1.
network_item items[3] = {
    {"reg_failure_max", 100, {100}, {0}},
    {"ndis_failure_max", 20, {20}, {0}},
    {"connection_failure_max", 5, {5}, {0}},
};

network_item *item_of(int code)
{
    if (code < NETWORK_REG_FAILURE || code > CONNECTION_FAILURE)
        return nullptr;
    return &items[code - NETWORK_REG_FAILURE];
}

} // namespace

void set_fatal_error_param(void)
{
    int read[3];
    for (int i = 0; i < 3; i++) {
        // Zero counts as not configured below, so a key whose lookup stores nothing ends up with
        // its default.
        read[i] = 0;
        config_manager_get_value_int(octstr_imm(items[i].key), &read[i]);
    }
    log_debug("read fatal error params:%d %d %d", read[0], read[1], read[2]);
    for (int i = 0; i < 3; i++)
        items[i].max.store(read[i] > 0 ? read[i] : items[i].dflt);
    log_debug("set fatal error params:%d %d %d", items[0].max.load(), items[1].max.load(),
              items[2].max.load());
}

int check_continous_error(int code)
{
    int last = 0, cnt = 0;
    config_manager_get_value_int(octstr_imm("fatal_error"), &last);
    config_manager_get_value_int(octstr_imm("fatal_error_cnt"), &cnt);
    // With code 7 stored at count 4, another 7 gives 5 and the result 0; an 8 would restart at 1.
    // Successes in network_check do not clear this stored pair.
    cnt = (last == code && cnt > 0) ? cnt + 1 : 1;
    config_manager_set_value_int(octstr_imm("fatal_error"), code);
    config_manager_set_value_int(octstr_imm("fatal_error_cnt"), cnt);
    return cnt <= CONTINOUS_ERROR_MAX ? 1 : 0;
}

int network_check(int item, int result)
{
    network_item *it = item_of(item);
    if (!it)
        return -1;
    if (result >= 0) {
        it->cnt.store(0);
        return 0;
    }
    if (it->cnt.fetch_add(1) + 1 < it->max.load())
        return 0;
    // Cleared before the reboot attempt and also when that is held back, so another full run of
    // failures is needed to get here again.
    it->cnt.store(0);
    if (check_continous_error(item))
        handle_fatal_error(item);
    return 1;
}
