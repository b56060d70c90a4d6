// A reply's whole text, read the way the server sends it, and the buffer given back.
#pragma once

#include <string>

#include "web/tarvi_buffer.h"

namespace webtest {

inline std::string Drain(TarviBuffer* reply)
{
    if (!reply)
        return "";
    std::string out;
    uint8_t scratch[4096];
    const uint8_t* p;
    for (long n; (n = tarvi_buffer_get_data(reply, &p, scratch, sizeof scratch, nullptr, 0)) > 0;) {
        out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        tarvi_buffer_get_advance(reply, static_cast<uint32_t>(n));
    }
    tarvi_buffer_return(reply);
    return out;
}

}  // namespace webtest
