// The runtime's test helpers serve the vehicle procs too.
#include "../runtime/support_rt.cpp"

#include "support_signal.h"

#include <sys/stat.h>

#include <mutex>

#include "runtime/event_catalogue.h"

namespace {
// Guards sig_recs, which the handler fills on the loop's side while the test takes or copies it.
std::mutex sig_mutex;
std::vector<sig_rec> sig_recs;

void on_sig(event *e, proc *)
{
    // Zeroed first, because an event fills only some of the fields. The texts are copied into
    // strings, so a record does not depend on the event after the handler returns.
    sig_rec r{};
    r.id = e->name;
    switch (e->name) {
    case EVENT_PROC_CAN_SIGNAL: {
        auto *s = reinterpret_cast<event_proc_can_signal *>(e);
        r.name = octstr_get_cstr(s->signal_name);
        r.value = s->value;
        r.orig = s->orig;
        r.tv = s->tv;
        break;
    }
    case EVENT_PROC_CANSIG_LAW_SIGNAL: {
        auto *s = reinterpret_cast<event_proc_cansig_law_signal *>(e);
        r.name = octstr_get_cstr(s->signal_name);
        r.value = s->value;
        r.orig = s->orig;
        r.tv = s->tv;
        r.st = s->st;
        break;
    }
    case EVENT_PROC_CAN_DATA: {
        auto *s = reinterpret_cast<event_proc_can_data *>(e);
        r.src_none = s->src_name == nullptr;
        r.chan = s->data.chan;
        r.can_id = s->data.id;
        // Copied by length, since a payload may hold zero bytes that would end a C string.
        r.data.assign(octstr_get_cstr(s->data.data), static_cast<size_t>(octstr_len(s->data.data)));
        r.tv = s->data.tv;
        r.st = s->data.type;
        break;
    }
    case EVENT_APP_APPSTATUS: {
        auto *s = reinterpret_cast<event_app_appstatus *>(e);
        r.name = octstr_get_cstr(s->id);
        r.st = s->status;
        break;
    }
    }
    std::lock_guard<std::mutex> g(sig_mutex);
    sig_recs.push_back(r);
}
}  // namespace

void sig_recorder_create(const char *loop)
{
    rt_register_probe();
    rtu_module *m = rtu_module_create("probe", "rec", loop);
    if (!m)
        abort();
    for (int id : {static_cast<int>(EVENT_PROC_CAN_SIGNAL), static_cast<int>(EVENT_PROC_CAN_DATA),
                   static_cast<int>(EVENT_PROC_CANSIG_LAW_SIGNAL),
                   static_cast<int>(EVENT_APP_APPSTATUS)})
        proc_event_register(m->proc, id, on_sig);
}

// The swap empties the list under the lock, so a record arriving meanwhile is neither lost nor
// returned twice.
std::vector<sig_rec> sig_take()
{
    std::lock_guard<std::mutex> g(sig_mutex);
    std::vector<sig_rec> out;
    out.swap(sig_recs);
    return out;
}

// Copies the records and leaves them for a later sig_take().
std::vector<sig_rec> sig_peek()
{
    std::lock_guard<std::mutex> g(sig_mutex);
    return sig_recs;
}

std::string sig_write_file(const std::string &name, const std::string &text)
{
    std::string path = rt_dir() + name;
    // Lets name hold directories, as in "a/b.xml".
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    return path;
}

void sig_install_schema()
{
    std::filesystem::copy_file(std::string(KXB_SOURCE_DIR) + "/conf/can_filter_config.xsd",
                               rt_dir() + "can_filter_config.xsd",
                               std::filesystem::copy_options::overwrite_existing);
}

namespace {
// Lowest byte first: 0x12345678 over 4 bytes is stored as 78 56 34 12.
void put_le(std::string &s, size_t pos, uint32_t v, int n)
{
    for (int i = 0; i < n; i++)
        s[pos + i] = static_cast<char>(v >> (8 * i));
}

// The inverted byte sum, cut to 16 bits: bytes 01 02 add up to 3 and give 0xFFFC.
uint16_t sum_inv(const std::string &s, size_t n)
{
    unsigned sum = 0;
    for (size_t i = 0; i < n; i++)
        sum += static_cast<uint8_t>(s[i]);
    return static_cast<uint16_t>(~sum);
}
}  // namespace

// Two records give length 42, so they fill bytes 6 to 47 and the checksum follows at 48. An
// explicit len changes the length byte and the checksum's place but not the records written.
std::string spi_frame(unsigned code, const std::vector<spi_record> &recs, int len, unsigned type,
                      unsigned rsp, unsigned l3type)
{
    std::string f(128, '\0');
    put_le(f, 0, (type & 0xF) | (rsp & 0xFFF) << 8 | (code & 0xFFF) << 20, 4);
    f[4] = static_cast<char>(l3type);
    unsigned l = len >= 0 ? static_cast<unsigned>(len) : static_cast<unsigned>(recs.size() * 21);
    f[5] = static_cast<char>(l);
    // At most five records fit: the fifth ends at 111, a sixth would end at 132, past 126.
    for (size_t i = 0; i < recs.size() && 6 + i * 21 + 21 <= 126; i++) {
        size_t o = 6 + i * 21;
        const spi_record &r = recs[i];
        f[o] = static_cast<char>((r.type & 0xF) | (r.chan & 0xF) << 4);
        // The id goes highest byte first, unlike the little-endian times below.
        for (int b = 0; b < 4; b++)
            f[o + 1 + b] = static_cast<char>(r.id >> (24 - 8 * b));
        for (int b = 0; b < 8; b++)
            f[o + 5 + b] = static_cast<char>(r.data[b]);
        put_le(f, o + 13, r.sec, 4);
        put_le(f, o + 17, r.ms, 4);
    }
    // With length 120 the checksum takes the last two bytes, 126 and 127; a longer one gets no
    // checksum.
    if (l <= 120)
        put_le(f, 6 + l, sum_inv(f, 6 + l), 2);
    return f;
}

std::string spi_answer(unsigned type, unsigned rsp, unsigned code)
{
    std::string f(128, '\0');
    put_le(f, 0, (type & 0xF) | (rsp & 0xFFF) << 8 | (code & 0xFFF) << 20, 4);
    // The sum covers just the 4 header bytes and follows them directly.
    put_le(f, 4, sum_inv(f, 4), 2);
    return f;
}

void spi_standin_open(const char *name, int fds[2])
{
    std::string path = sig_write_file(name, "");
    // Two separate opens give the reader its own file offset, which appending does not move.
    fds[1] = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    fds[0] = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fds[0] < 0 || fds[1] < 0)
        abort();
}

void spi_standin_feed(int fds[2], const std::string &bytes, rtu_loop *loop)
{
    auto put = [&]() {
        if (write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            abort();
    };
    if (!loop)
        put();
    else if (!rt_run_on(loop, put))
        abort();
}

size_t spi_standin_queued(int fds[2])
{
    struct stat st;
    fstat(fds[0], &st);
    off_t pos = lseek(fds[0], 0, SEEK_CUR);
    // File size less the reader's offset: 256 bytes appended and 128 read leave 128.
    return static_cast<size_t>(st.st_size - pos);
}

long pool_in_use()
{
    long n = 0;
    sysbuf_class_stats st;
    // The class count is not known here; the loop ends at the first index the call refuses.
    for (int i = 0; sysbuf_get_class_stats(i, &st) == 0; i++)
        n += static_cast<long>(st.total_buffers) - static_cast<long>(st.avail_buffers);
    return n;
}
