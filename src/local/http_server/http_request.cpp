// The phone app's HTTP request reader.
#include "local/http_server/http_request.h"

#include <cstring>
#include <strings.h>
#include <vector>

namespace {

// The line starting at pos: its end (the LF) or npos; -1 in *bad when the
// line is already longer than allowed.
size_t line_end(const char *buf, size_t len, size_t pos, bool *bad)
{
    // The window is HTTP_LINE_MAX + 1 bytes so that the LF after a line of exactly 8095 bytes is
    // still found. Without an LF, 8095 bytes may yet become a valid line, 8096 cannot.
    size_t limit = len - pos;
    if (limit > HTTP_LINE_MAX + 1)
        limit = HTTP_LINE_MAX + 1;
    const void *nl = memchr(buf + pos, '\n', limit);
    if (nl)
        return static_cast<size_t>(static_cast<const char *>(nl) - buf);
    *bad = len - pos > HTTP_LINE_MAX;
    return std::string::npos;
}

std::string line_text(const char *buf, size_t from, size_t nl)
{
    // A bare LF gives n = 0, so the length is tested before the last byte is read. Only one CR is
    // dropped.
    size_t n = nl - from;
    if (n > 0 && buf[from + n - 1] == '\r')
        n--;
    return std::string(buf + from, n);
}

std::string trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos)
        return "";
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

int bad(http_request *req, const char *why)
{
    req->why = why;
    return HTTP_PARSE_BAD;
}

}  // namespace

int http_request_parse(const char *buf, size_t len, http_request *req)
{
    bool too_long = false;
    size_t nl = line_end(buf, len, 0, &too_long);
    if (nl == std::string::npos)
        return too_long ? bad(req, "request line too long") : HTTP_PARSE_MORE;
    std::string line = line_text(buf, 0, nl);
    // "POST /rest/login HTTP/1.1" gives sp = 4, u = 5 and ue = 16. Without a space the whole line
    // counts as the method and the URL is missing. What follows the URL is not looked at.
    size_t sp = line.find(' ');
    std::string method = line.substr(0, sp);
    if (method.empty() || method.size() > HTTP_WORD_MAX)
        return bad(req, "bad method");
    if (sp == std::string::npos)
        return bad(req, "no URL");
    size_t u = line.find_first_not_of(' ', sp);
    if (u == std::string::npos)
        return bad(req, "no URL");
    size_t ue = line.find(' ', u);
    std::string url = line.substr(u, ue == std::string::npos ? std::string::npos : ue - u);
    if (url.size() > HTTP_WORD_MAX)
        return bad(req, "URL too long");

    // Header lines up to the empty one; folded lines join the previous one.
    std::vector<std::string> headers;
    size_t pos = nl + 1;
    for (;;) {
        if (pos - (nl + 1) > HTTP_HEADERS_MAX)
            return bad(req, "headers too long");
        size_t e = line_end(buf, len, pos, &too_long);
        if (e == std::string::npos) {
            // Unfinished bytes count against the section bound too, so a caller that appends and
            // parses again cannot be kept waiting past it.
            if (too_long || len - (nl + 1) > HTTP_HEADERS_MAX)
                return bad(req, "header too long");
            return HTTP_PARSE_MORE;
        }
        std::string h = line_text(buf, pos, e);
        pos = e + 1;
        if (h.empty())
            break;
        // A line of blanks is not empty: it continues the previous header and does not end the
        // section.
        if (h[0] == ' ' || h[0] == '\t') {
            if (headers.empty())
                return bad(req, "invalid header");
            headers.back() += " " + trim(h);
        } else {
            headers.push_back(h);
        }
    }
    // The empty line leaves the loop before the check at its top, so the total is tested once
    // more.
    if (pos - (nl + 1) > HTTP_HEADERS_MAX)
        return bad(req, "headers too long");

    long body_len = 0;
    bool have_len = false;
    for (const std::string &h : headers) {
        size_t c = h.find(':');
        if (c == std::string::npos)
            return bad(req, "invalid header");
        std::string name = trim(h.substr(0, c));
        if (strcasecmp(name.c_str(), "Content-Length") != 0)
            continue;
        if (have_len)
            return bad(req, "Content-Length twice");
        std::string v = trim(h.substr(c + 1));
        // Digits only rules out a sign, and nine of them give at most 999999999, which fits a
        // 32-bit long, so strtol cannot overflow.
        if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos)
            return bad(req, "bad Content-Length");
        body_len = strtol(v.c_str(), nullptr, 10);
        if (body_len > HTTP_BODY_MAX)
            return bad(req, "body too long");
        have_len = true;
    }
    // pos is at most len because the last LF lay inside the buffer, so the unsigned difference
    // cannot wrap.
    if (len - pos < static_cast<size_t>(body_len))
        return HTTP_PARSE_MORE;
    // The request fields are filled only here; an incomplete request leaves req untouched and is
    // parsed again from its first byte.
    req->method = method;
    req->url = url;
    req->body.assign(buf + pos, static_cast<size_t>(body_len));
    req->consumed = pos + static_cast<size_t>(body_len);
    req->why = "";
    return HTTP_PARSE_DONE;
}
