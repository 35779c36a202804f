// The phone app's HTTP request reader over any bytes, whole and cut at every
// length the input's first byte picks: never past the buffer, and a request
// read whole is read the same from a longer buffer.
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "local/http_server/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::setup();
    if (size < 1)
        return 0;
    std::string in(reinterpret_cast<const char *>(data + 1), size - 1);
    http_request whole;
    int r = http_request_parse(in.data(), in.size(), &whole);
    if (r == HTTP_PARSE_DONE) {
        if (whole.consumed > in.size() || whole.body.size() > HTTP_BODY_MAX ||
            whole.method.size() > HTTP_WORD_MAX || whole.url.size() > HTTP_WORD_MAX)
            abort();
        // more bytes after a whole request change nothing
        std::string more = in + "trailing";
        http_request again;
        if (http_request_parse(more.data(), more.size(), &again) != HTTP_PARSE_DONE ||
            again.body != whole.body || again.url != whole.url || again.consumed != whole.consumed)
            abort();
    }
    // a prefix of the input: at most as far as the whole
    size_t cut = size > 1 ? data[0] % (in.size() + 1) : 0;
    http_request part;
    int p = http_request_parse(in.data(), cut, &part);
    if (p == HTTP_PARSE_DONE && part.consumed > cut)
        abort();
    return 0;
}
