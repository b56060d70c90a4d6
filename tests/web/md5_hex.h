// A text's MD5 digest in lower-case hexadecimal, as Digest logins and session keys are written.
#pragma once

#include <cstdint>
#include <string>

#include "web/tarvi_crypto.h"
#include "web/tarvi_util.h"

namespace webtest {

inline std::string Md5Hex(const std::string& text)
{
    TarviMd5Context m;
    uint8_t d[16];
    char hex[33];
    tarvi_md5_init(&m);
    tarvi_md5_process(&m, reinterpret_cast<const uint8_t*>(text.data()), static_cast<long>(text.size()));
    tarvi_md5_done(&m, d);
    tarvi_util_hex_encode(d, 16, hex);
    return std::string(hex, 32);
}

}  // namespace webtest
