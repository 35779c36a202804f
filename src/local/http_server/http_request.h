#pragma once
// The phone app's HTTP request, read from what a connection has received so
// far: request line, header lines (folded ones joined), the body of
// Content-Length bytes. Every part has a bound, so one request can never
// grow without end.
#include <cstddef>
#include <string>

#define HTTP_LINE_MAX 8095      // request line or one header line, without its LF
#define HTTP_WORD_MAX 255       // method, URL
#define HTTP_HEADERS_MAX 16384  // the header section
#define HTTP_BODY_MAX 16384

enum http_parse_result {
    HTTP_PARSE_BAD = -1,   // malformed: the connection ends without answer
    HTTP_PARSE_MORE = 0,   // incomplete: wait for more bytes
    HTTP_PARSE_DONE = 1,
};

struct http_request {
    std::string method;
    std::string url;
    std::string body;
    size_t consumed = 0;    // bytes of the buffer the request took
    const char *why = "";   // what was wrong, for the log
};

// Parses the request at the start of buf[0..len). HTTP_PARSE_DONE fills req.
int http_request_parse(const char *buf, size_t len, http_request *req);
