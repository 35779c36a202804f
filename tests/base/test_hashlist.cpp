// Hash lists: insertion order, duplicate keys, key kinds, removal during walks.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/hashlist.h"

namespace {

// Only the addresses of these elements matter: each stands for one data pointer handed to a list,
// and the ints are never set or read. An index passed to v() has to stay below 64.
int vals[64];

void *v(int i)
{
    return &vals[i];
}

// Undoes v() by pointer subtraction, so it holds only for pointers into vals. The heap strings of
// the last test must not come through here.
int idx(void *p)
{
    return static_cast<int>(static_cast<int *>(p) - vals);
}

// Returning 0 keeps the walk going; a non-zero result would end it early and cut the collected
// order short.
int collect(void *data, void *arg)
{
    static_cast<std::vector<int> *>(arg)->push_back(idx(data));
    return 0;
}

std::vector<int> order(hashlist *hl)
{
    std::vector<int> out;
    hashlist_iter(hl, collect, &out);
    return out;
}

// Each test gets a new list before its body runs, and the destructor gives it back even when an
// ASSERT leaves the body early. The data are addresses inside a static array, so the list may not
// free them.
struct list_fixture : ::testing::Test {
    hashlist *hl = hashlist_create();
    ~list_fixture() override { hashlist_destroy(hl); }
};

}  // namespace

using hashlist_test = list_fixture;

TEST_F(hashlist_test, keeps_insertion_order_through_removals_and_growth)
{
    // Enough entries to make the table grow past its first 32 buckets.
    for (int i = 0; i < 60; i++)
        ASSERT_EQ(hashlist_add_string(hl, v(i), ("k" + std::to_string(i)).c_str()), 0);
    // 60 entries are more than the 32 buckets the table starts with, so the checks below run after
    // it has grown.
    EXPECT_EQ(hashlist_size(hl), 60);
    std::vector<int> want;
    for (int i = 0; i < 60; i++)
        want.push_back(i);
    EXPECT_EQ(order(hl), want);
    // The walk above proves only the order; this proves that growth left each key reachable by
    // lookup too.
    for (int i = 0; i < 60; i++)
        EXPECT_EQ(hashlist_find_string(hl, ("k" + std::to_string(i)).c_str()), v(i));

    // Remove every third entry, the first one included: the rest keep order.
    std::vector<int> rest;
    for (int i = 0; i < 60; i++) {
        // Takes out 0, 3, 6 up to 57, which is 20 entries, so 40 stay and the order begins 1, 2,
        // 4, 5.
        if (i % 3 == 0)
            EXPECT_EQ(hashlist_remove_string(hl, ("k" + std::to_string(i)).c_str()), v(i));
        else
            rest.push_back(i);
    }
    EXPECT_EQ(order(hl), rest);
    EXPECT_EQ(hashlist_size(hl), 40);
    // hl->n is the first entry in insertion order. Entry 0 held that place and was removed, so the
    // head must have moved on to entry 1.
    ASSERT_NE(hl->n, nullptr);
    EXPECT_EQ(hl->n->data, v(1));
}

TEST_F(hashlist_test, duplicate_keys_are_never_checked)
{
    ASSERT_EQ(hashlist_add_int(hl, v(1), 7), 0);
    ASSERT_EQ(hashlist_add_int(hl, v(2), 7), 0);
    EXPECT_EQ(hashlist_size(hl), 2);
    EXPECT_EQ(order(hl), (std::vector<int>{1, 2}));
    // Which of two equal keys comes out first is left open, so both orders pass. What must hold is
    // that each comes out once and a third removal finds nothing.
    void *a = hashlist_remove_int(hl, 7);
    void *b = hashlist_remove_int(hl, 7);
    EXPECT_TRUE((a == v(1) && b == v(2)) || (a == v(2) && b == v(1)));
    EXPECT_EQ(hashlist_remove_int(hl, 7), nullptr);
    EXPECT_EQ(hashlist_size(hl), 0);
    // An emptied list has a null head, not a stale one; free_data below walks from hl->n and
    // counts on that.
    EXPECT_EQ(hl->n, nullptr);

    // The same data under two keys: remove_data takes the first in order.
    hashlist_add_string(hl, v(3), "x");
    hashlist_add_string(hl, v(4), "y");
    hashlist_add_string(hl, v(3), "z");
    // The order before is 3 (x), 4 (y), 3 (z). Removal by data takes the entry under "x", so "z"
    // still finds the same data and 4, 3 remain.
    hashlist_remove_data(hl, v(3));
    EXPECT_EQ(hashlist_find_string(hl, "x"), nullptr);
    EXPECT_EQ(hashlist_find_string(hl, "z"), v(3));
    EXPECT_EQ(order(hl), (std::vector<int>{4, 3}));
    hashlist_remove_data(hl, v(9));   // absent: nothing
    EXPECT_EQ(hashlist_size(hl), 2);
}

TEST_F(hashlist_test, key_kinds_share_bytes)
{
    hashlist_add_int(hl, v(1), 5);
    // The int 5 and the unsigned long 5 make the same key bytes, so an entry added through one
    // call is found through the other.
    EXPECT_EQ(hashlist_find_ulong(hl, 5), v(1));
    hashlist_add_ulong(hl, v(2), 0xFFFFFFFFUL);
    // -1 as an int has all 32 bits set, the same four bytes as 0xFFFFFFFF.
    EXPECT_EQ(hashlist_find_int(hl, -1), v(2));
    // Only the low 4 bytes count, as on the box.
    EXPECT_EQ(hashlist_find_ulong(hl, 0x100000005UL), v(1));
    int four = 5;
    // The raw call with the int's own four bytes shows that the typed calls store just those bytes
    // and no mark of the key's kind.
    EXPECT_EQ(hashlist_find(hl, &four, sizeof four), v(1));

    hashlist_add_string(hl, v(3), "abc");
    // A text key is its characters without the end mark: length 3 matches, while length 4 would
    // take the NUL in as well.
    EXPECT_EQ(hashlist_find(hl, "abc", 3), v(3));
    EXPECT_EQ(hashlist_find(hl, "abc", 4), nullptr);   // the NUL is not key
    EXPECT_EQ(hashlist_find_string(hl, "ab"), nullptr);

    // Byte keys with NUL bytes inside are whole keys.
    const char k1[] = {'a', 0, 'b'}, k2[] = {'a', 0, 'c'};
    hashlist_add(hl, v(4), k1, 3);
    hashlist_add(hl, v(5), k2, 3);
    EXPECT_EQ(hashlist_find(hl, k1, 3), v(4));
    EXPECT_EQ(hashlist_find(hl, k2, 3), v(5));
    // The one-byte key "a" must not match k1 or k2, which also begin with 'a' but are three bytes
    // long.
    EXPECT_EQ(hashlist_find_string(hl, "a"), nullptr);
    EXPECT_EQ(hashlist_remove(hl, k2, 3), v(5));
    EXPECT_EQ(hashlist_find(hl, k2, 3), nullptr);

    // The empty text is a key of length 0.
    EXPECT_EQ(hashlist_add_string(hl, v(6), ""), 0);
    // hashlist_add refuses a length of 0 (see bad_arguments), yet the empty text is accepted
    // through the string call and can be found again.
    EXPECT_EQ(hashlist_find_string(hl, ""), v(6));

    // Keys are copies: the caller's buffer may change afterwards.
    char buf[] = "mutable";
    hashlist_add_string(hl, v(7), buf);
    // buf now reads "Mutable". The list must still answer to the old spelling and not know the new
    // one.
    buf[0] = 'M';
    EXPECT_EQ(hashlist_find_string(hl, "mutable"), v(7));
    EXPECT_EQ(hashlist_find_string(hl, buf), nullptr);
}

TEST_F(hashlist_test, bad_arguments)
{
    // Gives the null-key row valid data, so the key alone can be the reason for the refusal.
    int dummy = 0;
    // The calls run while this table is being filled; the loop below only compares their results.
    struct { const char *name; int got; } rows[] = {
        {"null list", hashlist_add(nullptr, v(1), "k", 1)},
        {"null data", hashlist_add(hl, nullptr, "k", 1)},
        {"null key", hashlist_add(hl, v(1), nullptr, 1)},
        {"zero length", hashlist_add(hl, v(1), "k", 0)},
        {"negative length", hashlist_add(hl, v(1), "k", -1)},
        {"int null list", hashlist_add_int(nullptr, v(1), 1)},
        {"int null data", hashlist_add_int(hl, nullptr, 1)},
        {"ulong null data", hashlist_add_ulong(hl, nullptr, 1)},
        {"string null key", hashlist_add_string(hl, &dummy, nullptr)},
        {"string null data", hashlist_add_string(hl, nullptr, "k")},
    };
    for (const auto &r : rows)
        EXPECT_EQ(r.got, -EINVAL) << r.name;
    // A refused add must leave no entry behind, whichever argument was bad.
    EXPECT_EQ(hashlist_size(hl), 0);

    EXPECT_EQ(hashlist_find(nullptr, "k", 1), nullptr);
    EXPECT_EQ(hashlist_find(hl, "k", 1), nullptr);      // empty list
    EXPECT_EQ(hashlist_find(hl, nullptr, 1), nullptr);
    EXPECT_EQ(hashlist_find_string(hl, nullptr), nullptr);
    EXPECT_EQ(hashlist_remove(nullptr, "k", 1), nullptr);
    EXPECT_EQ(hashlist_remove_string(hl, nullptr), nullptr);
    EXPECT_EQ(hashlist_size(nullptr), 0);
    // These calls return nothing, so the check is simply that each comes back when given a null
    // list.
    hashlist_remove_data(nullptr, v(1));
    hashlist_iter(nullptr, collect, nullptr);
    hashlist_remove_iter(nullptr, nullptr, nullptr);
    hashlist_destroy(nullptr);
}

namespace {

// A callback gets a single void pointer, so the list to remove from and the record of visits
// travel together.
struct self_remover {
    hashlist *hl;
    std::vector<int> seen;
};

// Removes the entry the walk is standing on. Each data pointer is in the list once here, so
// removal by data hits exactly that entry.
int remove_self(void *data, void *arg)
{
    auto *s = static_cast<self_remover *>(arg);
    s->seen.push_back(idx(data));
    hashlist_remove_data(s->hl, data);
    return 0;
}

// Removes by the key the walk hands over and expects the same data back, which ties key and data
// to one entry.
int remove_self_by_key(const void *key, unsigned int key_len, void *data, void *arg)
{
    auto *s = static_cast<self_remover *>(arg);
    s->seen.push_back(idx(data));
    EXPECT_EQ(hashlist_remove(s->hl, key, static_cast<int>(key_len)), data);
    return 0;
}

struct stopper {
    int stop_at;
    std::vector<int> seen;
};

// Records the entry before deciding, so the one that stops the walk is the last in seen.
int stop_at(void *data, void *arg)
{
    auto *s = static_cast<stopper *>(arg);
    s->seen.push_back(idx(data));
    return idx(data) == s->stop_at;
}

}  // namespace

TEST_F(hashlist_test, walks_tolerate_removing_the_current_entry)
{
    for (int i = 0; i < 5; i++)
        hashlist_add_int(hl, v(i), i);
    self_remover s{hl, {}};
    hashlist_iter(hl, remove_self, &s);
    // All five must be visited although each is removed during its own visit: the walk may not
    // depend on the entry after the callback returns.
    EXPECT_EQ(s.seen, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(hashlist_size(hl), 0);
    EXPECT_EQ(hashlist_find_int(hl, 0), nullptr);

    // After the last entry goes the list takes new ones.
    for (int i = 0; i < 4; i++)
        hashlist_add_string(hl, v(i), ("s" + std::to_string(i)).c_str());
    self_remover s2{hl, {}};
    hashlist_iter2(hl, remove_self_by_key, &s2);
    EXPECT_EQ(s2.seen, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(hashlist_size(hl), 0);

    // A removal from the middle between walks keeps the others in order.
    hashlist_add_string(hl, v(1), "k1");
    hashlist_add_string(hl, v(2), "k2");
    hashlist_add_string(hl, v(3), "k3");
    hashlist_remove_string(hl, "k2");
    EXPECT_EQ(order(hl), (std::vector<int>{1, 3}));
}

TEST_F(hashlist_test, walks_stop_on_non_zero)
{
    for (int i = 0; i < 5; i++)
        hashlist_add_int(hl, v(i), i);

    stopper it{2, {}};
    hashlist_iter(hl, stop_at, &it);
    // Entry 2 ends the walk, so 3 and 4 are never visited. A plain walk removes nothing, hence the
    // size of 5.
    EXPECT_EQ(it.seen, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(hashlist_size(hl), 5);

    // remove_iter removes up to and including the entry that stops it.
    stopper rm{1, {}};
    hashlist_remove_iter(hl, stop_at, &rm);
    EXPECT_EQ(rm.seen, (std::vector<int>{0, 1}));
    EXPECT_EQ(order(hl), (std::vector<int>{2, 3, 4}));
    // Entries 0 and 1 must be gone from lookup by key as well as from the order.
    EXPECT_EQ(hashlist_find_int(hl, 0), nullptr);
    EXPECT_EQ(hashlist_find_int(hl, 1), nullptr);
    EXPECT_EQ(hashlist_find_int(hl, 3), v(3));

    // With a null callback nothing can stop the removal, so the list is emptied.
    hashlist_remove_iter(hl, nullptr, nullptr);
    EXPECT_EQ(hashlist_size(hl), 0);
    EXPECT_EQ(hl->n, nullptr);
}

namespace {

int free_data(void *data, void *arg)
{
    // The entry is gone before its data is handed over, so freeing is safe.
    auto *hl = static_cast<hashlist *>(arg);
    // hh.next is an untyped pointer to the next entry, hence the cast. The strings are separate
    // allocations, so meeting data here would mean its entry is still linked.
    for (hashnode *n = hl->n; n; n = static_cast<hashnode *>(n->hh.next))
        EXPECT_NE(n->data, data);
    delete static_cast<std::string *>(data);
    return 0;
}

int keys(const void *key, unsigned int key_len, void *, void *arg)
{
    // The length is passed along because a key may hold NUL bytes; building from the pointer alone
    // would cut "g\0m" to "g".
    static_cast<std::vector<std::string> *>(arg)->emplace_back(static_cast<const char *>(key),
                                                              key_len);
    return 0;
}

}  // namespace

TEST_F(hashlist_test, remove_iter_hands_over_data_to_free)
{
    hashlist_add_string(hl, new std::string("a"), "alpha");
    hashlist_add_string(hl, new std::string("b"), "beta");
    hashlist_add(hl, new std::string("c"), "g\0m", 3);
    std::vector<std::string> ks;
    hashlist_iter2(hl, keys, &ks);
    EXPECT_EQ(ks, (std::vector<std::string>{"alpha", "beta", std::string("g\0m", 3)}));
    // The list passes itself as the argument so that free_data can look through it in the middle
    // of the removal. Each string is deleted there, which leaves no data to free afterwards.
    hashlist_remove_iter(hl, free_data, hl);
    EXPECT_EQ(hashlist_size(hl), 0);
}
