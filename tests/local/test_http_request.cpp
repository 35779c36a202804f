// The phone app's HTTP request reader: whole, incomplete and malformed
// requests, and the bounds of every part.
#include <gtest/gtest.h>

#include <string>

#include "local/http_server/http_request.h"

namespace {

// One input with its expected outcome. The method, url and body are compared for HTTP_PARSE_DONE
// alone, and an empty url skips the URL check. Input and body are std::string because they may
// hold NUL bytes.
struct row {
    const char *name;
    std::string in;
    int result;
    const char *method;
    const char *url;
    std::string body;
};

// The request line with its line end; a row still has to add its headers and the blank line.
const std::string post = "POST /rest/login HTTP/1.1\r\n";

TEST(HttpRequest, Table)
{
    // The bounds are tried from both sides. "POST /a " is 8 bytes, so 8088 more make a line of
    // 8096, refused, and 8087 make 8095, accepted. A slash and 255 letters make a URL of 256,
    // refused; with 254 it passes. An oversized line or length is refused before the rest arrives,
    // so a caller need not go on buffering it.
    const row rows[] = {
        {"whole", post + "Host: x\r\nContent-Length: 2\r\n\r\n{}", HTTP_PARSE_DONE, "POST", "/rest/login", "{}"},
        {"bare line feeds", "POST /a HTTP/1.1\nContent-Length: 1\n\nx", HTTP_PARSE_DONE, "POST", "/a", "x"},
        {"no length: no body", post + "\r\n{}", HTTP_PARSE_DONE, "POST", "/rest/login", ""},
        {"lower-case name", post + "content-length: 3\r\n\r\nabc", HTTP_PARSE_DONE, "POST", "/rest/login", "abc"},
        {"folded length", post + "Content-Length:\r\n  4\r\n\r\nabcd", HTTP_PARSE_DONE, "POST", "/rest/login",
         "abcd"},
        {"folded other header", post + "X-A: 1\r\n\t2\r\nContent-Length: 1\r\n\r\nz", HTTP_PARSE_DONE, "POST",
         "/rest/login", "z"},
        {"GET", "GET / HTTP/1.1\r\n\r\n", HTTP_PARSE_DONE, "GET", "/", ""},
        {"pipelined: first only", post + "Content-Length: 1\r\n\r\naPOST /b HTTP/1.1\r\n\r\n", HTTP_PARSE_DONE,
         "POST", "/rest/login", "a"},
        {"NUL in body", post + "Content-Length: 3\r\n\r\n" + std::string("a\0b", 3), HTTP_PARSE_DONE, "POST",
         "/rest/login", std::string("a\0b", 3)},
        {"empty", "", HTTP_PARSE_MORE, "", "", ""},
        {"half line", "POST /rest", HTTP_PARSE_MORE, "", "", ""},
        {"headers unfinished", post + "Content-Length: 2\r\n", HTTP_PARSE_MORE, "", "", ""},
        {"body short", post + "Content-Length: 5\r\n\r\nab", HTTP_PARSE_MORE, "", "", ""},
        {"no URL", "POST\r\n\r\n", HTTP_PARSE_BAD, "", "", ""},
        {"empty method", " /a HTTP/1.1\r\n\r\n", HTTP_PARSE_BAD, "", "", ""},
        {"header without colon", post + "Bogus\r\n\r\n", HTTP_PARSE_BAD, "", "", ""},
        {"fold first", post + " cont\r\n\r\n", HTTP_PARSE_BAD, "", "", ""},
        {"length twice", post + "Content-Length: 1\r\ncontent-length: 1\r\n\r\nx", HTTP_PARSE_BAD, "", "", ""},
        {"length negative", post + "Content-Length: -1\r\n\r\n", HTTP_PARSE_BAD, "", "", ""},
        {"length not decimal", post + "Content-Length: 12a\r\n\r\n", HTTP_PARSE_BAD, "", "", ""},
        {"length empty", post + "Content-Length: \r\n\r\n", HTTP_PARSE_BAD, "", "", ""},
        {"length huge", post + "Content-Length: 1000000000000\r\n\r\n", HTTP_PARSE_BAD, "", "", ""},
        {"length over the body bound", post + "Content-Length: 16385\r\n\r\n", HTTP_PARSE_BAD, "", "", ""},
        {"method 256", std::string(256, 'P') + " /a\r\n\r\n", HTTP_PARSE_BAD, "", "", ""},
        {"URL 256", "POST /" + std::string(255, 'u') + " HTTP/1.1\r\n\r\n", HTTP_PARSE_BAD, "", "", ""},
        {"URL 255", "POST /" + std::string(254, 'u') + " HTTP/1.1\r\n\r\n", HTTP_PARSE_DONE, "POST",
         "", ""},
        {"request line 8096", "POST /a " + std::string(8088, 'x') + "\r\n", HTTP_PARSE_BAD, "", "", ""},
        {"request line 8096 unfinished", "POST /a " + std::string(8088, 'x'), HTTP_PARSE_BAD, "", "", ""},
        {"request line 8095", "POST /a " + std::string(8087, 'x') + "\n\n", HTTP_PARSE_DONE, "POST", "/a", ""},
        {"header line 8096", post + "X: " + std::string(8093, 'h') + "\r\n", HTTP_PARSE_BAD, "", "", ""},
        {"headers 20 KiB", post + [] {
             // Ten lines of 1007 bytes and ten of 1008 make 20150 bytes. Each line is far below
             // the line bound, so it is the bound on the headers together that refuses them.
             std::string h;
             for (int i = 0; i < 20; i++)
                 h += "X-" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
             return h;
         }() + "\r\n",
         HTTP_PARSE_BAD, "", "", ""},
        {"headers 20 KiB unfinished", post + [] {
             // The same headers without the closing blank line: the answer has to be
             // HTTP_PARSE_BAD already, not HTTP_PARSE_MORE.
             std::string h;
             for (int i = 0; i < 20; i++)
                 h += "X-" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
             return h;
         }(),
         HTTP_PARSE_BAD, "", "", ""},
        {"body 16 KiB", post + "Content-Length: 16384\r\n\r\n" + std::string(16384, 'b'), HTTP_PARSE_DONE, "POST",
         "/rest/login", std::string(16384, 'b')},
    };
    for (const row &r : rows) {
        // A fresh object for each row, so no field is left over from the row before.
        http_request req;
        int got = http_request_parse(r.in.data(), r.in.size(), &req);
        EXPECT_EQ(got, r.result) << r.name << ": " << req.why;
        // The parts mean something for a finished request alone; a wrong result has been reported
        // just above.
        if (got != HTTP_PARSE_DONE || r.result != HTTP_PARSE_DONE)
            continue;
        EXPECT_EQ(req.method, r.method) << r.name;
        // The row with the 255-byte URL leaves url empty, as the table would have to repeat the
        // long text.
        if (*r.url) {
            EXPECT_EQ(req.url, r.url) << r.name;
        }
        EXPECT_EQ(req.body, r.body) << r.name;
        EXPECT_LE(req.consumed, r.in.size()) << r.name;
    }
}

// A request arriving one byte at a time is incomplete until its last byte.
TEST(HttpRequest, ByteByByte)
{
    std::string in = post + "Content-Length: 7\r\nX: y\r\n\r\n{\"a\":1}";
    // n is the length of the part received, from 0 to one byte short of the whole. An early finish
    // at the blank line, with the body still missing, would fail here, and so would a refusal of
    // any partial line.
    for (size_t n = 0; n < in.size(); n++) {
        http_request req;
        ASSERT_EQ(HTTP_PARSE_MORE, http_request_parse(in.data(), n, &req)) << n;
    }
    http_request req;
    ASSERT_EQ(HTTP_PARSE_DONE, http_request_parse(in.data(), in.size(), &req));
    EXPECT_EQ(req.body, "{\"a\":1}");
    // Nothing follows this request, so its end is the end of the input.
    EXPECT_EQ(req.consumed, in.size());
}

}  // namespace
