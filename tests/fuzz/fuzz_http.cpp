// HTTP requests as the server core and the register pages read them: every reader of the request
// text over arbitrary bytes, held exactly in a buffer of the input's size so any read beyond it is
// caught; a resource taken must stay inside drive A:.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "net/drive_a.h"
#include "net/http.h"
#include "net/nx_http.h"

namespace {

// True when a segment of the path would step out of its directory.
bool Escapes(std::string_view path)
{
    while (!path.empty()) {
        const size_t slash = path.find('/');
        const std::string_view seg = path.substr(0, slash);
        if (seg == "." || seg == "..")
            return true;
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<char> request(data, data + size);
    const std::span<const char> r(request.data(), request.size());
    NxHttpHeadLength(r);
    NxHttpMethod(r);
    NxHttpContentLength(r);
    char resource[NX_HTTP_MAX_RESOURCE];
    if (NxHttpResource(r, resource)) {
        char path[DRIVEA_PATH_MAX];
        if (std::strlen(resource) >= NX_HTTP_MAX_RESOURCE || !DriveA_Resolve("/", resource, path, sizeof path) ||
            Escapes(resource) || Escapes(path))
            __builtin_trap();
    }
    char value[1024];
    if (NxHttpHeader(r, "Authorization", value, sizeof value)) {
        char field[256];
        for (const char* name : {"username", "nonce", "uri", "nc", "cnonce", "response", "qop", "realm"})
            NxHttpDigestField(value, name, field, sizeof field);
        uint8_t decoded[128];
        NxHttpBase64Decode(value, std::strlen(value), decoded, sizeof decoded);
    }
    char param[64];
    for (unsigned i = 0; i < 8; ++i) {
        if (NxHttpParamGet(r, i, param, sizeof param) != 0)
            break;
        char decoded[64];
        HttpUrlDecode(param, decoded, sizeof decoded, true);
        MakeRegBlock(param, 16, false);
        MakeRegBlock(param, 1, true);
    }
    return 0;
}
