#pragma once
// Tar archives built byte by byte for the tests of the update unpacking, so
// that the hostile members (links, devices, long names, pax paths, sizes)
// can be made exactly; gzip through zlib.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tar_maker {

struct member {
    std::string name;
    char type = '0';
    std::string data;
    std::string prefix;    // ustar prefix (POSIX headers only)
    bool gnu = false;      // GNU magic instead of POSIX
    unsigned mode = 0644;
    long long size = -1;   // the size field when not the data's
    bool v7 = false;       // no magic at all (a v7 header)
    std::string size_field;  // the size field's bytes as they are (12 at most)
    std::string mode_field;  // the mode field's bytes as they are (8 at most)
};

inline void octal(char *f, size_t n, unsigned long long v)
{
    snprintf(f, n, "%0*llo", int(n - 1), v);
}

inline std::string header(const member &m)
{
    char h[512];
    memset(h, 0, sizeof h);
    memcpy(h, m.name.data(), m.name.size() < 100 ? m.name.size() : 100);
    octal(h + 100, 8, m.mode & 07777);
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    octal(h + 124, 12, m.size >= 0 ? (unsigned long long)m.size : m.data.size());
    octal(h + 136, 12, 1700000000);
    if (!m.size_field.empty()) {
        memset(h + 124, 0, 12);
        memcpy(h + 124, m.size_field.data(), m.size_field.size() < 12 ? m.size_field.size() : 12);
    }
    if (!m.mode_field.empty()) {
        memset(h + 100, 0, 8);
        memcpy(h + 100, m.mode_field.data(), m.mode_field.size() < 8 ? m.mode_field.size() : 8);
    }
    h[156] = m.type;
    if (m.v7) {
        // nothing past the type and the link name
    } else if (m.gnu) {
        memcpy(h + 257, "ustar  ", 8);
    } else {
        memcpy(h + 257, "ustar", 6);
        memcpy(h + 263, "00", 2);
        memcpy(h + 345, m.prefix.data(), m.prefix.size() < 155 ? m.prefix.size() : 155);
    }
    memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
    return std::string(h, 512);
}

inline std::string pad(const std::string &d)
{
    std::string s = d;
    s.resize((d.size() + 511) / 512 * 512, '\0');
    return s;
}

inline std::string entry(const member &m)
{
    return header(m) + pad(m.data);
}

// A pax record "LEN key=value\n".
inline std::string pax_record(const std::string &key, const std::string &value)
{
    std::string body = " " + key + "=" + value + "\n";
    size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len)
        len++;
    return std::to_string(len) + body;
}

inline std::string tar(const std::vector<member> &ms)
{
    std::string out;
    for (const auto &m : ms)
        out += entry(m);
    out += std::string(1024, '\0');
    return out;
}

inline std::string gzip(const std::string &data)
{
    uLongf cap = compressBound(uLong(data.size())) + 64;
    std::string out(cap, '\0');
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(cap);
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A zstd frame of raw (stored) blocks holding data.
inline std::string zstd_raw(const std::string &data)
{
    std::string out("\x28\xb5\x2f\xfd", 4);
    out += char(0x20 | (2 << 6));  // one segment, a 4-byte content size
    for (int i = 0; i < 4; i++)
        out += char((data.size() >> (8 * i)) & 0xff);
    size_t at = 0;
    do {
        size_t n = data.size() - at < 65536 ? data.size() - at : 65536;
        unsigned long bh = (at + n == data.size() ? 1 : 0) | (n << 3);
        for (int i = 0; i < 3; i++)
            out += char((bh >> (8 * i)) & 0xff);
        out += data.substr(at, n);
        at += n;
    } while (at < data.size());
    return out;
}

// A file that is a v7 tar of one member holding shown and, for zstd, an
// empty frame, a skippable frame over that tar and a frame holding hidden:
// what "tar -xf" makes of it when it guesses the compression.
inline std::string zstd_polyglot(const std::string &shown, const std::string &hidden)
{
    member m;
    m.name = std::string("\x28\xb5\x2f\xfd\x20", 5);  // an empty frame's first bytes
    m.data = shown;
    m.v7 = true;
    std::string h = header(m);
    // the empty frame's content size and its last, empty raw block
    std::string rest("\x00\x01\x00\x00", 4);
    size_t total = 512 + pad(shown).size() + 1024;
    uint32_t skip = uint32_t(total - 9 - 8);
    rest += std::string("\x50\x2a\x4d\x18", 4);
    for (int i = 0; i < 4; i++)
        rest += char((skip >> (8 * i)) & 0xff);
    h.replace(5, rest.size(), rest);
    memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    char f[8];
    snprintf(f, sizeof f, "%06o", sum);
    memcpy(&h[148], f, 7);
    h[155] = ' ';
    return h + pad(shown) + std::string(1024, '\0') + zstd_raw(hidden);
}

inline void write(const std::string &path, const std::string &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return;
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

} // namespace tar_maker
