// Lists: each operation's result and the list it leaves, links checked both
// ways.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/list.h"
#include "base/sysbuf.h"

namespace {

// Items are letters; the list is written as the string of its letters.
char letters[26];
// Maps 'a' to 'z' onto 26 distinct addresses. Only the address counts; the array's contents are
// never looked at. Other characters would point outside the array.
void *item(char c) { return &letters[c - 'a']; }
// A null pointer becomes '-', so "no item" can be written in an expected text like any letter.
char letter(void *p) { return p ? static_cast<char>('a' + (static_cast<char *>(p) - letters)) : '-'; }

// Builds by appending, so the starting list of each case already relies on list_append keeping
// order.
list *make(const std::string &s)
{
    list *l = list_create();
    for (char c : s)
        list_append(l, item(c));
    return l;
}

// The letters from head to tail, after checking the links both ways and the
// count.
std::string contents(list *l)
{
    std::string fwd, back;
    node *prev = nullptr;
    for (node *n = l->head; n; n = n->next) {
        EXPECT_EQ(n->prev, prev) << "broken prev link";
        fwd += letter(n->data);
        prev = n;
    }
    // After the walk prev is the last node visited, or null if there was none, so this also
    // demands a null tail for an empty list.
    EXPECT_EQ(l->tail, prev) << "tail is not the last node";
    // Walking backwards and inserting at the front must give the same text as the forward walk; a
    // wrong prev link would make the two differ.
    for (node *n = l->tail; n; n = n->prev)
        back.insert(back.begin(), letter(n->data));
    EXPECT_EQ(fwd, back);
    EXPECT_EQ(l->nodes, static_cast<int>(fwd.size())) << "count";
    EXPECT_EQ(list_size(l), l->nodes);
    return fwd;
}

// list_find passes the item first and the key second; non-zero means a match. The key is a plain
// char, not an item pointer.
int match_letter(void *it, void *key) { return letter(it) == *static_cast<char *>(key); }
// Negative, zero or positive as a sorts before, with or after b, which gives ascending letters:
// "dbeacb" becomes "abbcde".
int compare_letters(void *a, void *b) { return letter(a) - letter(b); }

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct op_case {
    const char *name;
    const char *before;
    // The operation; its result as a letter ('-' for none) or a number.
    std::function<std::string(list *)> op;
    const char *result;
    const char *after;
};

std::string num(int n) { return std::to_string(n); }
std::string let(void *p) { return std::string(1, letter(p)); }

// Each row runs on a list of its own, so the order of rows does not matter. Operations without a
// result return an empty text to match "". In list_retrieve the number picks an end, not a
// position: 1 takes the first item, 0 the last.
const op_case op_cases[] = {
    {"AppendAtEnd", "ab", [](list *l) { return num(list_append(l, item('c'))); }, "0", "abc"},
    {"AppendToEmpty", "", [](list *l) { return num(list_append(l, item('a'))); }, "0", "a"},
    {"AppendNullRefused", "ab", [](list *l) { return num(list_append(l, nullptr)); }, "-1", "ab"},
    {"PrependAtFront", "bc", [](list *l) { return num(list_prepend(l, item('a'))); }, "0", "abc"},
    {"PrependToEmpty", "", [](list *l) { return num(list_prepend(l, item('a'))); }, "0", "a"},
    {"PrependNullRefused", "b", [](list *l) { return num(list_prepend(l, nullptr)); }, "-1", "b"},
    {"RemoveFirstOccurrenceOnly", "abca",
     [](list *l) { list_remove(l, item('a')); return std::string(); }, "", "bca"},
    {"RemoveLast", "abc", [](list *l) { list_remove(l, item('c')); return std::string(); }, "",
     "ab"},
    {"RemoveAbsent", "abc", [](list *l) { list_remove(l, item('z')); return std::string(); }, "",
     "abc"},
    {"RemoveOnly", "a", [](list *l) { list_remove(l, item('a')); return std::string(); }, "", ""},
    {"RetrieveFromStart", "abc", [](list *l) { return let(list_retrieve(l, 1)); }, "a", "bc"},
    {"RetrieveFromEnd", "abc", [](list *l) { return let(list_retrieve(l, 0)); }, "c", "ab"},
    {"RetrieveOnlyItem", "a", [](list *l) { return let(list_retrieve(l, 0)); }, "a", ""},
    {"RetrieveEmpty", "", [](list *l) { return let(list_retrieve(l, 0)); }, "-", ""},
    {"NodeRemoveMiddle", "abc", [](list *l) { return let(list_node_remove(l, l->head->next)); },
     "b", "ac"},
    {"NodeRemoveHead", "abc", [](list *l) { return let(list_node_remove(l, l->head)); }, "a",
     "bc"},
    {"NodeRemoveNull", "ab", [](list *l) { return let(list_node_remove(l, nullptr)); }, "-",
     "ab"},
    {"HeadAndTail", "abc",
     [](list *l) { return let(list_get_head(l)) + let(list_get_tail(l)); }, "ac", "abc"},
    {"HeadAndTailEmpty", "",
     [](list *l) { return let(list_get_head(l)) + let(list_get_tail(l)); }, "--", ""},
    {"DataAtPositions", "abc",
     [](list *l) {
         std::string s;
         // Positions count from 0. On "abc", -3 is treated as 0 and gives a, then 0, 1 and 2 give
         // a, b, c, and 3 and 100 lie past the end and give '-'.
         for (int pos : {-3, 0, 1, 2, 3, 100})
             s += let(list_get_data(l, pos));
         return s;
     },
     "aabc--", "abc"},
    {"DataOfEmpty", "", [](list *l) { return let(list_get_data(l, 0)); }, "-", ""},
    {"FindFirstMatch", "abcb",
     [](list *l) {
         char k = 'b';
         // The address of k is enough because list_find uses the key only during this call.
         return let(list_find(l, &k, match_letter));
     },
     "b", "abcb"},
    {"FindNone", "abc",
     [](list *l) {
         char k = 'z';
         return let(list_find(l, &k, match_letter));
     },
     "-", "abc"},
    {"RollMovesFirstToEnd", "abc", [](list *l) { list_roll(l); return std::string(); }, "",
     "bca"},
    {"RollTwo", "ab", [](list *l) { list_roll(l); return std::string(); }, "", "ba"},
    {"RollOne", "a", [](list *l) { list_roll(l); return std::string(); }, "", "a"},
    {"RollEmpty", "", [](list *l) { list_roll(l); return std::string(); }, "", ""},
    {"Sort", "dbeacb", [](list *l) { list_sort(l, compare_letters); return std::string(); }, "",
     "abbcde"},
    {"SortSorted", "abc", [](list *l) { list_sort(l, compare_letters); return std::string(); },
     "", "abc"},
    {"SortOne", "a", [](list *l) { list_sort(l, compare_letters); return std::string(); }, "",
     "a"},
    {"SortEmptyDoesNothing", "",
     [](list *l) { list_sort(l, compare_letters); return std::string(); }, "", ""},
    {"ResetForgetsNodes", "abc",
     [](list *l) {
         // Taken before the reset, because afterwards the list no longer leads to its nodes.
         node *h = l->head;
         list_reset(l);
         // The nodes stay as they were, now the caller's to give back.
         std::string kept;
         while (h) {
             // The next link is read before the node is given back; after sysbuf_put the node may
             // not be touched.
             node *n = h->next;
             kept += letter(h->data);
             // Nodes come from sysbuf, so they go back there and not to free or delete.
             sysbuf_put(h);
             h = n;
         }
         return kept;
     },
     "abc", ""},
    {"AppendAfterRemovals", "abc",
     [](list *l) {
         // From "abc" these take a, then c, then b. The list is empty by then, so the append works
         // only if head and tail were both cleared; d and then e in front give "ed".
         list_retrieve(l, 1);
         list_retrieve(l, 0);
         list_retrieve(l, 0);
         list_append(l, item('d'));
         return num(list_prepend(l, item('e')));
     },
     "0", "ed"},
};

// GoogleTest finds this by the parameter's type and prints the name in place of the struct's raw
// bytes.
void PrintTo(const op_case &c, std::ostream *os) { *os << c.name; }

class ListOps : public ::testing::TestWithParam<op_case> {};

TEST_P(ListOps, ResultAndList)
{
    const op_case &c = GetParam();
    list *l = make(c.before);
    // The operation must run before contents(), which then checks the links it left, not only the
    // letters.
    EXPECT_EQ(c.op(l), c.result);
    EXPECT_EQ(contents(l), c.after);
    // Takes the remaining nodes out before the list is destroyed. The loop ends by the list's own
    // count, which contents() has just compared with the links.
    while (list_size(l) > 0)
        list_retrieve(l, 1);
    list_destroy(l);
}

INSTANTIATE_TEST_SUITE_P(List, ListOps, ::testing::ValuesIn(op_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Calls that report status give -1, the size is 0, and calls that return an item give null. The
// last five have no result and only need to come back.
TEST(List, NullListIsRefusedEverywhere)
{
    char k = 'a';
    EXPECT_EQ(list_append(nullptr, item('a')), -1);
    EXPECT_EQ(list_prepend(nullptr, item('a')), -1);
    EXPECT_EQ(list_size(nullptr), 0);
    EXPECT_EQ(list_retrieve(nullptr, 1), nullptr);
    EXPECT_EQ(list_get_head(nullptr), nullptr);
    EXPECT_EQ(list_get_tail(nullptr), nullptr);
    EXPECT_EQ(list_get_data(nullptr, 0), nullptr);
    EXPECT_EQ(list_find(nullptr, &k, match_letter), nullptr);
    list_remove(nullptr, item('a'));
    list_roll(nullptr);
    list_sort(nullptr, compare_letters);
    list_reset(nullptr);
    list_destroy(nullptr);
}

// Both ends must start null: contents() and the append to an empty list depend on it.
TEST(List, CreatedEmpty)
{
    list *l = list_create();
    EXPECT_EQ(l->head, nullptr);
    EXPECT_EQ(l->tail, nullptr);
    EXPECT_EQ(l->nodes, 0);
    list_destroy(l);
}

} // namespace
