/*
 * Turns the rows of the event tables into code and data: copy and release functions with their
 * operations table for each row that owns them, and one array that lists every row. The generated
 * functions go through one shared pair, which gets the record's size and the offsets of its byte
 * strings. Registration walks the array and hands each row's operations to the event framework
 * under the row's identifier.
 */
#include "runtime/event_catalogue.h"

#include <atomic>
#include <cstring>

#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"

namespace {

// The one copy rule of the catalogue: the record's bytes, the header's name
// and ops set for the identifier it is made for, and each byte-string member
// at the given offsets duplicated.
event *evcat_copy(int id, const event *source, size_t size, const event_ops *ops,
                  const size_t *deep, int ndeep)
{
    if (!source)
        return nullptr;
    event *e = static_cast<event *>(sysbuf_get(size));
    if (!e)
        return nullptr;
    // The copy first holds the source's own byte-string pointers; the loop below replaces each by
    // a duplicate, so that releasing the copy leaves the source's strings alone. The header fields
    // set here do not depend on what the poster put in them.
    memcpy(e, source, size);
    e->ev = nullptr;
    e->name = id;
    e->count = 0;
    e->lock = nullptr;
    e->ops = ops;
    for (int i = 0; i < ndeep; i++) {
        octstr **member = reinterpret_cast<octstr **>(reinterpret_cast<char *>(e) + deep[i]);
        if (*member)
            *member = octstr_duplicate(*member);
    }
    return e;
}

void evcat_release(event *e, const size_t *deep, int ndeep)
{
    if (!e)
        return;
    for (int i = 0; i < ndeep; i++) {
        octstr **member = reinterpret_cast<octstr **>(reinterpret_cast<char *>(e) + deep[i]);
        octstr_destroy(*member);
        *member = nullptr;
    }
    sysbuf_put(e);
}

}  // namespace

// Offsets of the byte-string members, from the table's member list.
#define EVCAT_OFFS_D0(REC, ...)
// Each offset brings its own comma, so that a closing 0 can follow in the offsets array. With D0
// that 0 is the sole element, since an empty array is not allowed, and the count of 0 keeps it
// unread.
#define EVCAT_OFFS_D1(REC, A) offsetof(REC, A),
#define EVCAT_OFFS_D2(REC, A, B) offsetof(REC, A), offsetof(REC, B),
#define EVCAT_COUNT_D0 0
#define EVCAT_COUNT_D1 1
#define EVCAT_COUNT_D2 2

// The defining rows' operations.
#define EVCAT_DEF_NONE_no(REC, OPS, DN, ...)
#define EVCAT_DEF_UNREG_no(REC, OPS, DN, ...)
#define EVCAT_DEF_FLAT_alias(REC, OPS, DN, ...)
#define EVCAT_DEF_DEEP_alias(REC, OPS, DN, ...)
#define EVCAT_DEF_BARE_own(REC, OPS, DN, ...) const event_ops OPS##_ops = {nullptr, nullptr, sizeof(REC)};
#define EVCAT_DEF_FLAT_own(REC, OPS, DN, ...)                                                   \
    static_assert(EVCAT_COUNT_##DN <= EVCAT_MAX_DEEP, "too many byte-string members");          \
    static const size_t OPS##_deep[] = {EVCAT_OFFS_##DN(REC, __VA_ARGS__) 0};                   \
    event *OPS##_create(int id, const event *source)                                            \
    {                                                                                           \
        return evcat_copy(id, source, sizeof(REC), &OPS##_ops, OPS##_deep, EVCAT_COUNT_##DN);   \
    }                                                                                           \
    void OPS##_destroy(event *e)                                                                \
    {                                                                                           \
        evcat_release(e, OPS##_deep, EVCAT_COUNT_##DN);                                         \
    }                                                                                           \
    const event_ops OPS##_ops = {OPS##_create, OPS##_destroy, sizeof(REC)};
#define EVCAT_DEF_DEEP_own(REC, OPS, DN, ...) EVCAT_DEF_FLAT_own(REC, OPS, DN, __VA_ARGS__)
// KIND and OWN pick a macro by name: the EVENT_APP_VIN row becomes EVCAT_DEF_DEEP_own and defines
// event_app_vin_create, event_app_vin_destroy and event_app_vin_ops. A pair without a macro, such
// as BARE with alias, does not compile.
#define EVCAT_DEF(ID, VALUE, KIND, REC, OPS, OWN, DN, ...)                                      \
    EVCAT_DEF_##KIND##_##OWN(REC, OPS, DN, __VA_ARGS__)

EVCAT_APP_EVENTS(EVCAT_DEF)
EVCAT_PROC_EVENTS(EVCAT_DEF)

// The catalogue as data.
#define EVCAT_OPS_NONE(OPS) nullptr
#define EVCAT_OPS_UNREG(OPS) nullptr
#define EVCAT_OPS_BARE(OPS) &OPS##_ops
#define EVCAT_OPS_FLAT(OPS) &OPS##_ops
#define EVCAT_OPS_DEEP(OPS) &OPS##_ops
#define EVCAT_ROW(ID, VALUE, KIND, REC, OPS, OWN, DN, ...)                                      \
    {ID, #ID, EVCAT_##KIND, #REC, sizeof(REC), EVCAT_OPS_##KIND(OPS), EVCAT_COUNT_##DN,         \
     {EVCAT_OFFS_##DN(REC, __VA_ARGS__)}},

const evcat_entry event_catalogue[] = {
    EVCAT_APP_EVENTS(EVCAT_ROW) EVCAT_PROC_EVENTS(EVCAT_ROW)
};
const int event_catalogue_count = static_cast<int>(sizeof(event_catalogue) / sizeof(event_catalogue[0]));

// Two rows cannot share a value, since event_record would then be specialised twice, so the first
// match is the only one.
const evcat_entry *event_catalogue_find(int id)
{
    for (int i = 0; i < event_catalogue_count; i++)
        if (event_catalogue[i].id == id)
            return &event_catalogue[i];
    return nullptr;
}

int event_catalogue_register()
{
    static std::atomic<bool> done{false};
    // The exchange lets one caller through; the others return 0 at once, whatever the first one's
    // result.
    if (done.exchange(true))
        return 0;
    int ret = 0;
    for (int i = 0; i < event_catalogue_count; i++) {
        const evcat_entry &row = event_catalogue[i];
        // NONE and UNREG rows have no operations. An alias row registers another row's table under
        // its own identifier.
        if (!row.ops)
            continue;
        if (event_ops_register(row.id, row.ops) != 0)
            ret = -1;
    }
    return ret;
}
