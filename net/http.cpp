/*
 * Serves the controller's register pages on each IP interface over the HTTP server core. Http_Init
 * records the interface and the packet pool; each Http_Scan then deletes the server (option off),
 * creates and starts it, or runs one pass of it. For every request the core calls
 * Http_AuthenticationCheck and then Http_RequestNotify. GET /readreg.htm and POST /writereg.htm
 * are answered here; any other request is left to the core, with PUT and DELETE first refused to a
 * user without write access. Both pages turn their "reg-", "fmt-", "rfs-" and "fnt-" parameters
 * into a register block through RegTokenTable and FormatTable, then read it with PlcReg_Get or
 * write it with PlcReg_Set.
 */
#include "net/http.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/plc_regs.h"
#include "core/util.h"
#include "core/plc_state.h"
#include "net/dpr.h"
#include "net/enet.h"

// Indexed by the interface's nx_ip_index, so IndexOf can turn a server pointer back into the index
// of its configuration and user.
NX_HTTP_SERVER HttpServer[NX_IP_COUNT];
NX_IP* HttpIpPtr[NX_IP_COUNT];
NX_PACKET_POOL* HttpPool;
uint8_t HttpStack[4];

// Each entry holds the name, first reference, bits per element and highest element number. Element
// n starts (n - 1) * unit bits after first: R5 is 0x8000 + 4 * 16 = 0x8040. SwitchTokens rewrites
// entries 2 and 3 in place.
RegToken RegTokenTable[8] = {
    {"I", 0x2000, 1, 2048},          {"Q", 0x2800, 1, 2048},      {"T", 0x10008000, 1, 16384},
    {"M", 0x1001C000, 1, 16384},     {"S", 0x600, 1, 16},         {"AI", 0x4000, 16, 512},
    {"AQ", 0x6000, 16, 512},         {"R", 0x8000, 16, 49999},
};
// The bit count is what a page's block must hold. ASCII's 248 is 31 characters of 8 bits, but
// Block and Convert replace it with the count the page names.
const HttpFormat FormatTable[10] = {
    {"BOOL", 1, HTTP_FMT_BOOL},   {"BIN", 16, HTTP_FMT_BIN},     {"HEX", 16, HTTP_FMT_HEX},
    {"INT", 16, HTTP_FMT_INT},    {"UINT", 16, HTTP_FMT_UINT},   {"DINT", 32, HTTP_FMT_DINT},
    {"UDINT", 32, HTTP_FMT_UDINT}, {"REAL", 32, HTTP_FMT_REAL},  {"ASCII", 248, HTTP_FMT_ASCII},
    {"IPADR", 32, HTTP_FMT_IPADR},
};

namespace {

constexpr const char* kRealm = "Controller HTTP Server";
constexpr size_t kParamChars = 64;   // 63 characters and a NUL
// A readreg page body longer than this is refused with an error.
constexpr size_t kPageMax = 255;
// At most this many bytes of a posted body are read.
constexpr uint32_t kBodyMax = 256;
// The same 63-character bound HttpUrlDecode applies.
constexpr size_t kValueMax = 63;
// Set once SwitchTokens has rewritten the table, so it is rewritten only once; Http_PowerUp clears
// it.
bool g_tokens16;

// A server outside HttpServer gives -1, and HasUser is false for -1, so such a server has no user
// and no write access.
int IndexOf(const NX_HTTP_SERVER* s)
{
    const long k = s - HttpServer;
    return k >= 0 && k < NX_IP_COUNT ? static_cast<int>(k) : -1;
}

// The server runs only on an interface that is configured, has its HTTP option set, and while
// TarviHttp is 0.
bool Enabled(int i)
{
    const DprEnetConfig& c = Dpr_Configuration[i];
    return !(c.addr_options & DPR_NOT_CONFIGURED) && (c.options & DPR_HTTP) && TarviHttp == 0;
}

const DprUser& UserOf(int i) { return Dpr_Configuration[i].http_user; }
// An empty name means that no user is configured.
bool HasUser(int i) { return i >= 0 && UserOf(i).name[0] != '\0'; }
// Every request that changes the card or the registers passes here, after the core has
// authenticated the configured user: without a user nobody writes, and only a user whose access
// byte allows it.
bool MayWrite(int i) { return HasUser(i) && UserOf(i).access != 0; }

// With 16-bit register references the timer and bit windows are the short ones.
void SwitchTokens()
{
    // Nothing is done unless 16-bit references are in use, and after the first switch nothing is
    // done again.
    if (!RegTokLen_16b || g_tokens16)
        return;
    g_tokens16 = true;
    RegTokenTable[2] = {"T", 0x3000, 1, 2048};
    RegTokenTable[3] = {"M", 0x3800, 1, 2048};
}

// Characters of a value that would end its quoted attribute or start markup.
bool SafeForAttribute(const char* s) { return std::strpbrk(s, "\"'<>&") == nullptr; }

int HexDigit(char c) { return HexDigitValue(c); }

// The whole text as an integer of the base within [lo, hi].
bool WholeNumber(const char* s, int base, long long lo, long long hi, long long* out)
{
    // strtoll would skip leading white space and take a plus sign, so both are refused here, as is
    // empty text.
    if (!*s || *s == ' ' || *s == '+')
        return false;
    char* end = nullptr;
    // errno is cleared so that an ERANGE seen below comes from this conversion only.
    errno = 0;
    const long long v = std::strtoll(s, &end, base);
    if (errno || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// Values of the page parameters, each cut to 63 characters. has_rfs and has_font record whether
// those parameters came at all.
struct Params {
    char reg[kParamChars] = {};
    char fmt[kParamChars] = {};
    char text1[kParamChars] = {};
    char text2[kParamChars] = {};
    char rfs[kParamChars] = {};
    char size[kParamChars] = {};
    char face[kParamChars] = {};
    char color[kParamChars] = {};
    bool has_rfs = false, has_font = false;
};

// Splits "name-v1-v2-v3" into up to `count` values; the last takes the rest.
void Split(const char* text, char (*values[])[kParamChars], int count)
{
    const char* p = text;
    for (int k = 0; k < count && p; ++k) {
        // A dash is looked for only while later values remain, so the last value keeps any further
        // dashes. For v = "BOOL-ON-OFF" with 3 values, the results are "BOOL", "ON" and "OFF".
        const char* dash = k + 1 < count ? std::strchr(p, '-') : nullptr;
        const size_t len = dash ? static_cast<size_t>(dash - p) : std::strlen(p);
        std::snprintf(*values[k], kParamChars, "%.*s", static_cast<int>(len), p);
        p = dash ? dash + 1 : nullptr;
    }
}

// Walks the parameters by index until the core reports NX_HTTP_NOT_FOUND. Any other failure, or a
// parameter without a dash, fails the whole request. Parameters with unknown names are skipped.
bool ReadParams(NX_PACKET* request, Params& p)
{
    char param[kParamChars];
    for (unsigned i = 0;; ++i) {
        const unsigned r = _nxe_http_server_param_get(request, i, param, sizeof param);
        if (r == NX_HTTP_NOT_FOUND)
            return true;
        if (r != NX_SUCCESS)
            return false;
        char* dash = std::strchr(param, '-');
        if (!dash)
            return false;
        *dash = '\0';
        const char* v = dash + 1;
        if (std::strcmp(param, "reg") == 0) {
            std::snprintf(p.reg, sizeof p.reg, "%s", v);
        } else if (std::strcmp(param, "fmt") == 0) {
            // The optional parts are cleared first because Split leaves the parts it finds no
            // value for untouched.
            p.text1[0] = p.text2[0] = '\0';
            char (*vals[])[kParamChars] = {&p.fmt, &p.text1, &p.text2};
            Split(v, vals, 3);
        } else if (std::strcmp(param, "rfs") == 0) {
            std::snprintf(p.rfs, sizeof p.rfs, "%s", v);
            p.has_rfs = true;
        } else if (std::strcmp(param, "fnt") == 0) {
            p.size[0] = p.face[0] = p.color[0] = '\0';
            char (*vals[])[kParamChars] = {&p.size, &p.face, &p.color};
            Split(v, vals, 3);
            // Face and color are decoded in place. The size is taken as it came.
            HttpUrlDecode(p.face, p.face, sizeof p.face, false);
            HttpUrlDecode(p.color, p.color, sizeof p.color, false);
            p.has_font = true;
        }
    }
}

// 31 when the page gives no count, otherwise 1-31; 0 for any other text, and every caller treats 0
// as a failure.
uint32_t AsciiCount(const Params& p)
{
    if (!p.text1[0])
        return 31;
    long long n = 0;
    return WholeNumber(p.text1, 10, 1, 31, &n) ? static_cast<uint32_t>(n) : 0;
}

// The register block a page names, validated; false when there is none.
bool Block(const Params& p, const HttpFormat*& f, DprRegBlock& b)
{
    // f is set even when the block is refused later, which lets callers use the format on the
    // failing path too.
    f = HttpFindFormat(p.fmt);
    if (!f)
        return false;
    uint32_t bits = f->bits;
    if (f->kind == HTTP_FMT_ASCII) {
        // ASCII takes 8 bits per character: "fmt-ASCII-10" gives 80 bits.
        bits = AsciiCount(p) * 8;
        if (bits == 0)
            return false;
    }
    b = MakeRegBlock(p.reg, bits, f->kind == HTTP_FMT_BOOL);
    // A block counts only when MakeRegBlock found one and EtnValidateReq returns 0 for it.
    return b.size != 0 && EtnValidateReq(&b) == 0;
}

bool FormatValue(const Params& p, const HttpFormat& f, const DprRegBlock& b, std::string& out)
{
    uint8_t data[32] = {};
    // 256 bits at most fit data; a larger block or a failed read fails the page.
    if (b.size > sizeof data * 8 || !PlcReg_Get(data, b.ref, b.size))
        return false;
    const uint16_t word = GetLe16(data);
    const uint32_t dword = GetLe32(data);
    char text[64] = {};
    switch (f.kind) {
    case HTTP_FMT_BOOL:
        // The labels come from the address, so one holding markup or quote characters fails the
        // page.
        out = data[0] ? (p.text1[0] ? p.text1 : "TRUE") : (p.text2[0] ? p.text2 : "FALSE");
        return SafeForAttribute(out.c_str());
    case HTTP_FMT_BIN:
        // Shows 16 digits, most significant first: 0x0005 gives "0000000000000101".
        for (int k = 15; k >= 0; --k)
            out += (word >> k & 1) ? '1' : '0';
        return true;
    case HTTP_FMT_HEX: std::snprintf(text, sizeof text, "%04X", word); break;
    case HTTP_FMT_INT: std::snprintf(text, sizeof text, "%d", static_cast<int16_t>(word)); break;
    case HTTP_FMT_UINT: std::snprintf(text, sizeof text, "%u", word); break;
    case HTTP_FMT_DINT: std::snprintf(text, sizeof text, "%ld", static_cast<long>(static_cast<int32_t>(dword))); break;
    case HTTP_FMT_UDINT: std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(dword)); break;
    case HTTP_FMT_REAL: {
        float v;
        std::memcpy(&v, &dword, sizeof v);
        // A subnormal value is shown as 0.
        if (std::fpclassify(v) == FP_SUBNORMAL)
            v = 0;
        // A text1 of "E", as in "fmt-REAL-E", selects exponent notation.
        std::snprintf(text, sizeof text, std::strcmp(p.text1, "E") == 0 ? "%E" : "%f", static_cast<double>(v));
        break;
    }
    case HTTP_FMT_ASCII:
        // Stops at the first byte outside 32-126, so a NUL ends the text early.
        for (uint32_t k = 0; k < b.size / 8; ++k) {
            const uint8_t c = data[k];
            if (c < 32 || c >= 127)
                break;
            // The page is HTML: a register's text shows as text, never as markup.
            if (c == '<')
                out += "&lt;";
            else if (c == '>')
                out += "&gt;";
            else if (c == '&')
                out += "&amp;";
            else if (c == '"')
                out += "&quot;";
            else
                out += static_cast<char>(c);
        }
        return true;
    case HTTP_FMT_IPADR:
        if (b.size != 32)
            return false;
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", dword >> 24, dword >> 16 & 0xFF, dword >> 8 & 0xFF,
                      dword & 0xFF);
        break;
    }
    out = text;
    return true;
}

unsigned ReadPage(NX_HTTP_SERVER* s, NX_PACKET* request)
{
    Params p;
    const HttpFormat* f = nullptr;
    DprRegBlock b {};
    std::string value;
    if (!ReadParams(request, p) || !Block(p, f, b) || !FormatValue(p, *f, b, value))
        return NX_HTTP_ERROR;
    std::string page;
    if (p.has_rfs) {
        long long seconds = 0;
        // The refresh must be a whole number of 0 to 999999 seconds; it goes into a meta refresh
        // head.
        if (!WholeNumber(p.rfs, 10, 0, 999999, &seconds))
            return NX_HTTP_ERROR;
        page += "<head><meta http-equiv=\"refresh\" content=\"" + std::to_string(seconds) + "\"></head>\r\n\r\n";
    }
    page += "<body>";
    // A font tag is written only when at least one of its parts is non-empty.
    const bool font = p.has_font && (p.size[0] || p.face[0] || p.color[0]);
    if (font) {
        // Values from the address go into quoted attributes: nothing that could end them.
        if (!SafeForAttribute(p.size) || !SafeForAttribute(p.face) || !SafeForAttribute(p.color))
            return NX_HTTP_ERROR;
        page += "<font";
        if (p.size[0])
            page += std::string(" size=\"") + p.size + "\"";
        if (p.face[0])
            page += std::string(" face=\"") + p.face + "\"";
        if (p.color[0])
            page += std::string(" color=\"") + p.color + "\"";
        page += ">";
    }
    page += value;
    if (font)
        page += "</font>";
    page += "</body>\r\n";
    // A page that would not fit its buffer is refused rather than cut.
    if (page.size() > kPageMax)
        return NX_HTTP_ERROR;
    // The reply is built here with the page's exact length and sent through the callback;
    // NX_HTTP_CALLBACK_COMPLETED tells the core the request has been answered.
    std::string reply = "HTTP/1.0 200 \r\nContent-Length: " + std::to_string(page.size()) +
                        "\r\nContent-Type: text/html\r\n\r\n" + page;
    _nx_http_server_callback_data_send(s, reply.data(), static_cast<uint32_t>(reply.size()));
    return NX_HTTP_CALLBACK_COMPLETED;
}

// Writes the value of text little-endian into data. bits is changed only for ASCII, whose width
// depends on the count.
bool Convert(const Params& p, const HttpFormat& f, const char* text, uint8_t* data, uint32_t& bits)
{
    long long v = 0;
    switch (f.kind) {
    case HTTP_FMT_BOOL:
        // The page's own label and the plain word are both accepted, with the TRUE side checked
        // first. With labels ON and OFF, "ON" and "TRUE" give 1 and "OFF" gives 0.
        if (std::strcmp(text, p.text1[0] ? p.text1 : "TRUE") == 0 || std::strcmp(text, "TRUE") == 0)
            data[0] = 1;
        else if (std::strcmp(text, p.text2[0] ? p.text2 : "FALSE") == 0 || std::strcmp(text, "FALSE") == 0)
            data[0] = 0;
        else
            return false;
        return true;
    case HTTP_FMT_BIN:
    case HTTP_FMT_HEX:
        if (!WholeNumber(text, f.kind == HTTP_FMT_BIN ? 2 : 16, 0, 0xFFFF, &v))
            return false;
        PutLe16(data, static_cast<uint16_t>(v));
        return true;
    case HTTP_FMT_INT:
        if (!WholeNumber(text, 10, -32768, 32767, &v))
            return false;
        PutLe16(data, static_cast<uint16_t>(v));
        return true;
    case HTTP_FMT_UINT:
        if (!WholeNumber(text, 10, 0, 0xFFFF, &v))
            return false;
        PutLe16(data, static_cast<uint16_t>(v));
        return true;
    case HTTP_FMT_DINT:
    case HTTP_FMT_UDINT:
        if (!WholeNumber(text, 10, f.kind == HTTP_FMT_DINT ? -2147483648LL : 0,
                         f.kind == HTTP_FMT_DINT ? 2147483647LL : 0xFFFFFFFFLL, &v))
            return false;
        PutLe32(data, static_cast<uint32_t>(v));
        return true;
    case HTTP_FMT_REAL: {
        // strtof of empty text would return 0 with end at the terminator, so without this check
        // empty text would write 0.0.
        if (!*text)
            return false;
        char* end = nullptr;
        const float r = std::strtof(text, &end);
        // Trailing characters, infinities and NaN are refused.
        if (*end != '\0' || !std::isfinite(r))
            return false;
        uint32_t w;
        std::memcpy(&w, &r, sizeof w);
        PutLe32(data, w);
        return true;
    }
    case HTTP_FMT_ASCII: {
        const uint32_t count = AsciiCount(p);
        if (count == 0 || std::strlen(text) > count)
            return false;
        // Shorter text is padded with blanks: "AB" with a count of 4 writes "AB  " and sets bits
        // to 32.
        std::memset(data, ' ', count);
        std::memcpy(data, text, std::strlen(text));
        bits = count * 8;
        return true;
    }
    case HTTP_FMT_IPADR: {
        unsigned a, b, c, d;
        char tail;
        if (std::sscanf(text, "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 ||
            d > 255)
            return false;
        PutLe32(data, a << 24 | b << 16 | c << 8 | d);
        return true;
    }
    }
    return false;
}

unsigned WritePage(NX_HTTP_SERVER* s, NX_PACKET* request)
{
    // Write access is checked before any of the body is read.
    if (!MayWrite(IndexOf(s)))
        return NX_HTTP_ERROR;
    char body[kBodyMax + 1] = {};
    uint32_t got = 0, n = 0;
    // The body is read in pieces until 256 bytes have come, a read fails, or a read returns
    // nothing.
    while (got < kBodyMax &&
           _nxe_http_server_content_get(s, request, got, body + got, kBodyMax - got, &n) == NX_SUCCESS && n)
        got += n;
    body[got] = '\0';
    // "reg=" is looked for before "value="; decoding in form mode stops the value at the next '&'.
    const char* at = std::strstr(body, "reg=");
    const char* from = at ? at + 4 : nullptr;
    if (!from) {
        at = std::strstr(body, "value=");
        from = at ? at + 6 : nullptr;
    }
    if (!from)
        return NX_HTTP_ERROR;
    char value[kValueMax + 1];
    HttpUrlDecode(from, value, sizeof value, true);
    Params p;
    const HttpFormat* f = nullptr;
    DprRegBlock b {};
    if (!ReadParams(request, p) || !HttpFindFormat(p.fmt))
        return NX_HTTP_ERROR;
    uint8_t data[32] = {};
    // The format's own width, changed by Convert for ASCII, must then equal the size of the named
    // block.
    uint32_t bits = HttpFindFormat(p.fmt)->bits;
    // Convert runs before Block, because ASCII's width comes out of the conversion. INT needs a
    // 16-bit block, and BOOL a single bit such as R3.4.
    if (!Convert(p, *HttpFindFormat(p.fmt), value, data, bits) || !Block(p, f, b) || b.size != bits)
        return NX_HTTP_ERROR;
    if (!PlcReg_Set(b.ref, data, b.size))
        return NX_HTTP_ERROR;
    // Dpr_Add_Req is passed the block only after the write to the registers succeeded.
    Dpr_Add_Req(&b);
    // 204 answers with no body.
    static const char kDone[] = "HTTP/1.0 204 \r\n\r\n";
    _nx_http_server_callback_data_send(s, kDone, sizeof kDone - 1);
    return NX_HTTP_CALLBACK_COMPLETED;
}

// An exact match that is case sensitive, so "/ReadReg.htm" is left to the core.
bool Named(const char* resource, const char* page) { return std::strcmp(resource, page) == 0; }

}  // namespace

// Names are matched exactly and case sensitively; nullptr for an unknown name.
const HttpFormat* HttpFindFormat(const char* name)
{
    for (const HttpFormat& f : FormatTable)
        if (std::strcmp(f.name, name) == 0)
            return &f;
    return nullptr;
}

// Parses up to 7 capital letters as the type, 1-7 digits as the element number (1 to highest), an
// optional ".b" with bit 1-16 for 16-bit types only, and then the end of the text.
DprRegBlock MakeRegBlock(const char* reg, uint32_t bits, bool single_bit)
{
    const DprRegBlock none {0, 0};
    char name[8] = {};
    size_t k = 0;
    while (k < 7 && reg[k] >= 'A' && reg[k] <= 'Z') {
        name[k] = reg[k];
        ++k;
    }
    const RegToken* t = nullptr;
    for (const RegToken& r : RegTokenTable)
        if (std::strcmp(r.name, name) == 0)
            t = &r;
    if (!t)
        return none;
    uint32_t n = 0;
    size_t digits = 0;
    while (digits < 7 && reg[k] >= '0' && reg[k] <= '9') {
        n = n * 10 + static_cast<uint32_t>(reg[k++] - '0');
        ++digits;
    }
    if (digits == 0 || n < 1 || n > t->highest)
        return none;
    // "R10" gives offset 9 * 16 = 144, so a 16-bit block starts at 0x8090. "R3.4" gives 2 * 16 + 3
    // = 35.
    uint32_t offset = (n - 1) * t->unit;
    if (reg[k] == '.') {
        ++k;
        uint32_t b = 0;
        size_t bd = 0;
        while (bd < 2 && reg[k] >= '0' && reg[k] <= '9') {
            b = b * 10 + static_cast<uint32_t>(reg[k++] - '0');
            ++bd;
        }
        if (t->unit != 16 || bd == 0 || b < 1 || b > 16)
            return none;
        offset += b - 1;
    }
    if (reg[k] != '\0')
        return none;
    // A single bit may sit at any offset; R3.4 gives {0x8023, 1}.
    if (single_bit)
        return {t->first + offset, 1};
    // A wider block must start on a 16-bit boundary and be whole bytes: "I2" gives offset 1 and is
    // refused, while "I17" gives offset 16 and is accepted.
    if (offset % 16 != 0 || bits == 0 || bits % 8 != 0)
        return none;
    return {t->first + offset, bits};
}

size_t HttpUrlDecode(const char* in, char* out, size_t size, bool form)
{
    if (size == 0)
        return 0;
    std::string v;
    // Output stops at 63 characters or at size - 1, whichever comes first.
    for (size_t k = 0; in[k] && v.size() < kValueMax && v.size() + 1 < size; ++k) {
        char c = in[k];
        if (form && c == '&')
            break;
        if (c == '+')
            c = ' ';
        else if (c == '%' && HexDigit(in[k + 1]) >= 0 && in[k + 2] && HexDigit(in[k + 2]) >= 0) {
            c = static_cast<char>(HexDigit(in[k + 1]) * 16 + HexDigit(in[k + 2]));
            k += 2;
        }
        if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126)
            c = ' ';
        v += c;
    }
    while (!v.empty() && v.back() == ' ')
        v.pop_back();
    // The result is built in v before out is written, so decoding in place (out == in, as
    // ReadParams does) works.
    std::memcpy(out, v.c_str(), v.size() + 1);
    return v.size();
}

// The realm is always set. The read page and every request when no user is configured need no
// login. Otherwise the core checks a digest login against the configured name and password.
unsigned Http_AuthenticationCheck(NX_HTTP_SERVER* s, unsigned type, const char* resource, const char** name,
                                  const char** password, const char** realm)
{
    const int i = IndexOf(s);
    *realm = kRealm;
    if (type == NX_HTTP_SERVER_GET_REQUEST && Named(resource, "/readreg.htm"))
        return NX_HTTP_DONT_AUTHENTICATE;
    if (!HasUser(i))
        return NX_HTTP_DONT_AUTHENTICATE;
    *name = UserOf(i).name;
    *password = UserOf(i).password;
    return NX_HTTP_DIGEST_AUTHENTICATE;
}

// NX_SUCCESS hands the request back to the core. PUT and DELETE change files, so they are refused
// without write access.
unsigned Http_RequestNotify(NX_HTTP_SERVER* s, unsigned type, const char* resource, NX_PACKET* request)
{
    if (type == NX_HTTP_SERVER_GET_REQUEST && Named(resource, "/readreg.htm"))
        return ReadPage(s, request);
    if (type == NX_HTTP_SERVER_POST_REQUEST && Named(resource, "/writereg.htm"))
        return WritePage(s, request);
    if ((type == NX_HTTP_SERVER_PUT_REQUEST || type == NX_HTTP_SERVER_DELETE_REQUEST) && !MayWrite(IndexOf(s)))
        return NX_HTTP_ERROR;
    return NX_SUCCESS;
}

// Deletes any server a previous start made, zeroes every server, and forgets the interfaces, the
// pool and the token switch.
void Http_PowerUp()
{
    for (NX_HTTP_SERVER& s : HttpServer) {
        if (s.nx_http_server_id == NX_HTTP_ID)
            _nxe_http_server_delete(&s);
        s = NX_HTTP_SERVER {};
    }
    for (NX_IP*& ip : HttpIpPtr)
        ip = nullptr;
    HttpPool = nullptr;
    g_tokens16 = false;
}

unsigned Http_Init(NX_IP* ip, NX_PACKET_POOL* pool)
{
    // An interface with an index out of range is ignored, yet NX_SUCCESS is still returned.
    if (!ip || ip->nx_ip_index >= NX_IP_COUNT)
        return NX_SUCCESS;
    HttpIpPtr[ip->nx_ip_index] = ip;
    // One pool serves every interface; the last call's pool is the one used.
    HttpPool = pool;
    return NX_SUCCESS;
}

void Http_Scan(int index)
{
    if (index < 0 || index >= NX_IP_COUNT || !HttpIpPtr[index])
        return;
    NX_HTTP_SERVER& s = HttpServer[index];
    if (!Enabled(index)) {
        if (s.nx_http_server_id == NX_HTTP_ID)
            _nxe_http_server_delete(&s);
        return;
    }
    SwitchTokens();
    // The first enabled pass only creates and starts the server. If the start fails, the server is
    // deleted so that the next pass tries again.
    if (s.nx_http_server_id != NX_HTTP_ID) {
        if (_nxe_http_server_create(&s, "Controller HTTP Server", HttpIpPtr[index], 0, HttpStack, sizeof HttpStack,
                                    HttpPool, Http_AuthenticationCheck, Http_RequestNotify) == NX_SUCCESS &&
            _nxe_http_server_start(&s) != NX_SUCCESS)
            _nxe_http_server_delete(&s);  // tried again in the next pass
        return;
    }
    // Each later pass runs the server's entry function directly, on the scanning thread.
    _nx_http_server_thread_entry(&s);
}

unsigned Http_ConnCnt(int index)
{
    if (index < 0 || index >= NX_IP_COUNT)
        return 0;
    const NX_HTTP_SERVER& s = HttpServer[index];
    // 0 or 1: the server counts only its single socket, and only while it is established.
    return s.nx_http_server_id == NX_HTTP_ID && s.nx_http_server_socket.nx_tcp_socket_state == NX_TCP_ESTABLISHED
               ? 1
               : 0;
}

void Http_DeInit(NX_IP* ip)
{
    // Interface 0's server is never deleted here; only the other interfaces' servers are.
    if (!ip || ip->nx_ip_index == 0 || ip->nx_ip_index >= NX_IP_COUNT)
        return;
    NX_HTTP_SERVER& s = HttpServer[ip->nx_ip_index];
    if (s.nx_http_server_id == NX_HTTP_ID)
        _nxe_http_server_delete(&s);
}
