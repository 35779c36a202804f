#pragma once
// Test helpers between byte strings and the test's own std::string and byte
// vector values.
#include <cstdint>
#include <string>
#include <vector>

#include "base/octstr.h"

using bytes = std::vector<uint8_t>;

// Destroys the string at the end of a scope.
struct owned {
    octstr *os;
    explicit owned(octstr *o) : os(o) {}
    ~owned() { octstr_destroy(os); }
    owned(const owned &) = delete;
    owned &operator=(const owned &) = delete;
};

// Pairs of hex digits; a last odd digit is left out.
inline bytes hex(const std::string &h)
{
    bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

inline std::string to_hex(const uint8_t *p, size_t n)
{
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

inline std::string to_hex(const bytes &b)
{
    return to_hex(b.data(), b.size());
}

// The bytes of os; none for a null or empty string.
inline bytes os_bytes(const octstr *os)
{
    if (!os || !os->data)
        return {};
    return bytes(os->data, os->data + octstr_len(os));
}

inline octstr *os_of(const bytes &b)
{
    return octstr_create(b.data(), int(b.size()));
}

inline octstr *mk(const std::string &s)
{
    return octstr_create(s.data(), static_cast<int>(s.size()));
}

// The text of os; "" for a null or empty string.
inline std::string str(const octstr *os)
{
    if (!os || os->len == 0)
        return "";
    return std::string(reinterpret_cast<const char *>(os->data), os->len);
}
