// Answers encoding and cryptographic questions with the web HMI server's helpers, one line in,
// one line out, so that a test can hold them against Python's own modules. Every operand is
// hexadecimal (bytes), so that any byte can be asked:
//   md5 HEX              -> the digest, 32 lowercase digits
//   b64enc HEX           -> the Base64 text
//   b64dec HEX           -> the decoded bytes as HEX, or "error N"
//   urldec HEX PLUS      -> the decoded bytes as HEX (PLUS 1: "+" is a space)
//   urlenc HEX           -> the percent-encoded text ("+" for spaces)
//   httpdate SECONDS     -> the HTTP date text
//   parsedate HEX        -> seconds since 1970 of the date text, 0 when it is none
//   rsakey               -> makes the server's key: "MODULUS EXPONENT" in hexadecimal
//   rsadec HEX           -> the decrypted text as HEX, or "error"
// Anything it cannot parse answers "error".
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "web/tarvi_buffer.h"
#include "web/tarvi_crypto.h"
#include "web/tarvi_options.h"
#include "web/tarvi_util.h"

namespace {

bool Bytes(const std::string& hex, std::vector<uint8_t>& out)
{
    out.assign(hex.size() / 2 + 1, 0);
    size_t n = 0;
    if (hex == "-") {
        out.clear();
        return true;
    }
    if (tarvi_util_hex_decode(hex.c_str(), static_cast<long>(hex.size()), out.data(), out.size(), &n) != 0)
        return false;
    out.resize(n);
    return true;
}

std::string Hex(const uint8_t* p, size_t n)
{
    std::string s(2 * n + 1, '\0');
    tarvi_util_hex_encode(p, n, s.data());
    s.resize(2 * n);
    return n ? s : "-";
}

std::string Answer(const std::string& line)
{
    std::istringstream in(line);
    std::string op, arg;
    in >> op >> arg;
    std::vector<uint8_t> b;
    if (op == "md5" && Bytes(arg, b)) {
        TarviMd5Context c;
        tarvi_md5_init(&c);
        tarvi_md5_process(&c, b.data(), static_cast<long>(b.size()));
        uint8_t d[16];
        tarvi_md5_done(&c, d);
        return Hex(d, 16);
    }
    if (op == "b64enc" && Bytes(arg, b)) {
        std::string out(b.size() / 3 * 4 + 8, '\0');
        size_t room = out.size();
        if (tarvi_base64_encode(b.data(), b.size(), out.data(), &room) != 0)
            return "error";
        out.resize(room);
        return out.empty() ? "-" : out;
    }
    if (op == "b64dec" && Bytes(arg, b)) {
        std::vector<uint8_t> out(b.size() + 3);
        size_t room = out.size();
        const int r = tarvi_base64_decode(reinterpret_cast<const char*>(b.data()), b.size(), out.data(), &room);
        return r ? "error " + std::to_string(r) : Hex(out.data(), room);
    }
    if (op == "urldec" && Bytes(arg, b)) {
        int plus = 0;
        in >> plus;
        std::vector<char> out(b.size() + 1);
        const size_t n = tarvi_util_url_decode(reinterpret_cast<const char*>(b.data()), b.size(), out.data(),
                                               out.size(), plus, 1);
        return Hex(reinterpret_cast<const uint8_t*>(out.data()), n);
    }
    if (op == "urlenc" && Bytes(arg, b)) {
        TarviBuffer* buf = tarvi_buffer_get(TARVI_BUF_DATA, 16, 1 << 20, 1);
        uint8_t error = 0;
        std::string s;
        for (uint8_t c : b)  // byte by byte: a zero length means a NUL-terminated text
            tarvi_buffer_put_urlencoded(buf, reinterpret_cast<const char*>(&c), 1, 1, &error);
        s.assign(reinterpret_cast<char*>(buf->data), buf->length);
        tarvi_buffer_free(buf);
        return s.empty() ? "-" : s;
    }
    if (op == "httpdate") {
        char out[64];
        const size_t n = tarvi_util_output_http_time(std::stoll(arg), out, sizeof out);
        return n ? std::string(out, n) : "error";
    }
    if (op == "parsedate" && Bytes(arg, b)) {
        b.push_back(0);
        return std::to_string(tarvi_util_parse_http_time(reinterpret_cast<const char*>(b.data())));
    }
    if (op == "rsakey") {
        if (tarvi_options_generate_temporary_rsa(1024, 65537) != 0)
            return "error";
        const tarvi_options& o = tarvi_global_options;
        return Hex(o.public_modulus, o.public_modulus_length) + " " + Hex(o.public_exponent, o.public_exponent_length);
    }
    if (op == "rsadec") {
        char out[256];
        const long n = tarvi_auth_rsa_decrypt(arg.c_str(), out, sizeof out);
        return n < 0 ? "error" : Hex(reinterpret_cast<uint8_t*>(out), static_cast<size_t>(n));
    }
    return "error";
}

}  // namespace

int main()
{
    tarvi_options_initialize();
    std::string line;
    while (std::getline(std::cin, line))
        std::cout << Answer(line) << std::endl;
    tarvi_options_free();
    return 0;
}
