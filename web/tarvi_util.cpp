/*
 * Helpers for the web server: hex encoding and decoding, URL percent-decoding with an
 * eight-bytes-at-a-time scan for plain runs, URL comparison, bounded substring search, HTTP date
 * output and parsing, and small JSON scanners that walk zero-terminated text and return how many
 * bytes they used. The functions keep no state of their own beyond constant name tables; date
 * output and parsing share the month table.
 */
#include "web/tarvi_util.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "core/util.h"
#include "web/tarvi_options.h"

const char* const tarvi_util_abbr_month[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

// Indexed by tm_wday, Sunday being 0.
const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

int HexValue(int c) { return HexDigitValue(static_cast<char>(c)); }

// One byte of a URL-side text that ends at NUL or a double quote, "%XX" decoded; -1 at the end.
int UrlNext(const char*& p)
{
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == 0 || c == '"')
        return -1;
    // A '%' not followed by two hex digits is returned as a plain '%'; "%2F" gives 0x2F and
    // advances p by three.
    if (c == '%' && HexValue(p[1]) >= 0 && HexValue(p[2]) >= 0) {
        const int v = HexValue(p[1]) << 4 | HexValue(p[2]);
        p += 3;
        return v;
    }
    ++p;
    return c;
}

// Whether none of the eight bytes at p is '%', nor '+' when it becomes a space.
bool PlainWord(const char* p, bool plus)
{
    constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
    uint64_t word;
    // memcpy allows an unaligned read; the caller must have eight readable bytes at p.
    std::memcpy(&word, p, 8);
    // A byte of a (or b) is zero where the text has a '%' (or a '+').
    const uint64_t a = word ^ (kOnes * '%'), b = word ^ (kOnes * (plus ? '+' : '%'));
    // A byte turns its high bit on in (x - ones) & ~x only when it is zero or lies above a zero
    // byte, so the word yields 0 exactly when no byte is zero. For "abc%defg" the '%' byte of a is
    // 0, borrows to 0xFF, and the test fails; without plus, b equals a.
    return ((((a - kOnes) & ~a) | ((b - kOnes) & ~b)) & kHighs) == 0;
}

// Where the first byte that decoding changes lies, at or after i and before end (end when
// none): eight bytes are looked at a time, the last eight overlapping the word before them.
size_t PlainRunEnd(const char* text, size_t i, size_t end, bool plus)
{
    if (end - i >= 8) {
        while (end - i >= 8 && PlainWord(text + i, plus))
            i += 8;
        // Fewer than eight bytes remain after the stride: the last eight, overlapping words
        // already passed, are tested at once. With 11 bytes the first word is plain, three remain,
        // and bytes end-8 to end-1 are checked; a failing word falls to the byte scan, which finds
        // the exact spot.
        if (end - i < 8 && (i == end || PlainWord(text + end - 8, plus)))
            return end;
    }
    while (i < end && text[i] != '%' && !(plus && text[i] == '+'))
        ++i;
    return i;
}

// Month number 0-11 of the three letters at p (any case), or -1.
int MonthAt(const char* p)
{
    // strncasecmp stops at a zero byte, so text shorter than three letters fails without reading
    // past it.
    for (int i = 0; i < 12; ++i)
        if (strncasecmp(p, tarvi_util_abbr_month[i], 3) == 0)
            return i;
    return -1;
}

bool Number(const char*& p, int& value)
{
    if (!isdigit(static_cast<unsigned char>(*p)))
        return false;
    long v = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
        v = v * 10 + (*p++ - '0');
        // Gives up above 100000, keeping the value within an int and refusing over-long digit
        // runs.
        if (v > 100000)
            return false;
    }
    value = static_cast<int>(v);
    return true;
}

bool Clock(const char*& p, tm& t)
{
    // Reads "hh:mm:ss"; none of the three fields is range-checked.
    return Number(p, t.tm_hour) && *p++ == ':' && Number(p, t.tm_min) && *p++ == ':' && Number(p, t.tm_sec);
}

}  // namespace

// out needs 2n + 1 bytes: the byte 0xA5 becomes "a5".
void tarvi_util_hex_encode(const uint8_t* bytes, size_t n, char* out)
{
    static const char digits[] = "0123456789abcdef";
    // From the last byte backwards, so that out may be the digest's own area.
    out[2 * n] = 0;
    for (size_t i = n; i-- > 0;) {
        const uint8_t b = bytes[i];
        out[2 * i + 1] = digits[b & 15];
        out[2 * i] = digits[b >> 4];
    }
}

// text need not be zero-terminated; exactly n bytes are copied and null is returned when
// allocation fails.
char* tarvi_util_dup(const char* text, size_t n)
{
    char* p = static_cast<char*>(std::malloc(n + 1));
    if (p) {
        std::memcpy(p, text, n);
        p[n] = 0;
    }
    return p;
}

// 0 on success and 1 on error, with *count set only on success. A negative length reads pairs
// until a non-hex digit at an even position; an odd positive length is refused. "0aFf" with length
// 4 gives 0x0A 0xFF and count 2; more bytes than room is an error.
int tarvi_util_hex_decode(const char* text, long length, uint8_t* out, size_t room, size_t* count)
{
    if (!count || !text || (length > 0 && length % 2))
        return 1;
    size_t n = 0;
    for (long i = 0;; i += 2) {
        if (length >= 0 && i >= length)
            break;
        const int hi = HexValue(text[i]);
        if (hi < 0) {
            if (length < 0)
                break;
            return 1;
        }
        const int lo = HexValue(text[i + 1]);
        if (lo < 0 || n >= room)
            return 1;
        out[n++] = static_cast<uint8_t>(hi << 4 | lo);
    }
    *count = n;
    return 0;
}

// Returns the bytes written, the terminator not counted; output stops silently when room runs out,
// and terminate keeps one byte for the zero.
size_t tarvi_util_url_decode(const char* source, size_t length, char* out, size_t room, int plus_to_space,
                             int terminate)
{
    if (terminate) {
        if (room == 0)
            return 0;
        --room;
    }
    const bool plus = plus_to_space != 0;
    size_t i = 0, n = 0;
    while (i < length && n < room) {
        // The bytes up to the next '%' or '+' come out as they are: a form body of 100 KB is
        // mostly such runs. Decoded in place, nothing has moved them until the first escape.
        const size_t run = PlainRunEnd(source, i, i + std::min(length - i, room - n), plus) - i;
        if (run) {
            if (out + n != source + i)
                std::memmove(out + n, source + i, run);
            n += run;
            i += run;
            continue;
        }
        const char c = source[i];
        // Both hex digits must lie within length; otherwise '%' is copied as it is. "a%20b" gives
        // "a b".
        if (c == '%' && i + 2 < length && HexValue(source[i + 1]) >= 0 && HexValue(source[i + 2]) >= 0) {
            out[n++] = static_cast<char>(HexValue(source[i + 1]) << 4 | HexValue(source[i + 2]));
            i += 3;
        } else {
            out[n++] = (c == '+' && plus_to_space) ? ' ' : c;
            ++i;
        }
    }
    if (terminate)
        out[n] = 0;
    return n;
}

// The number of leading bytes decoding leaves unchanged.
size_t tarvi_util_url_plain_length(const char* text, size_t length, int plus_to_space)
{
    return PlainRunEnd(text, 0, length, plus_to_space != 0);
}

// Compares decoded bytes, each side ending at a zero byte or '"': "/a%2Fb" equals "/a/b". With
// stop_at_query, a '?' reached in both at the same point ends the comparison as equal.
int tarvi_util_url_compare(const char* a, const char* b, int stop_at_query)
{
    for (;;) {
        const int ca = UrlNext(a), cb = UrlNext(b);
        if (ca < 0 && cb < 0)
            return 0;
        if (ca < 0)
            return -1;
        if (cb < 0)
            return 1;
        if (stop_at_query && ca == '?' && cb == '?')
            return 0;
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
}

// A needle of length 0 matches at 0.
long tarvi_util_strnstr(const char* area, size_t n, const char* needle, size_t m)
{
    if (m > n)
        return -1;
    for (size_t i = 0; i + m <= n; ++i)
        if (std::memcmp(area + i, needle, m) == 0)
            return static_cast<long>(i);
    return -1;
}

long tarvi_util_strcasenstr(const char* area, size_t n, const char* needle, size_t m)
{
    if (m > n)
        return -1;
    for (size_t i = 0; i + m <= n; ++i)
        if (strncasecmp(area + i, needle, m) == 0)
            return static_cast<long>(i);
    return -1;
}

// Returns the text's length, or 0 when out is null, the time cannot be converted or room is too
// small, leaving out empty. Second 0 gives "Thu, 01 Jan 1970 00:00:00 GMT", 29 characters, so room
// must be at least 30.
size_t tarvi_util_output_http_time(int64_t seconds, char* out, size_t room)
{
    const time_t t = static_cast<time_t>(seconds);
    tm g {};
    if (!out || !gmtime_r(&t, &g) || g.tm_wday < 0 || g.tm_wday > 6 || g.tm_mon < 0 || g.tm_mon > 11)
        return 0;
    // Day and month names are written from our own tables: the C library's follow the locale.
    const int n = std::snprintf(out, room, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[g.tm_wday], g.tm_mday,
                                tarvi_util_abbr_month[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
    if (n < 0 || static_cast<size_t>(n) >= room) {
        if (room)
            out[0] = 0;
        return 0;
    }
    return static_cast<size_t>(n);
}

int64_t tarvi_util_parse_http_time(const char* text)
{
    if (!text)
        return 0;
    const char* p = text;
    while (*p == ' ')
        ++p;
    // The weekday is skipped without being looked at.
    while (*p && *p != ' ' && *p != '\r')
        ++p;
    if (*p != ' ')
        return 0;
    ++p;
    tm t {};
    int year = 0;
    // A digit after the weekday takes "06 Nov 1994 08:49:37 GMT" or "Sunday, 06-Nov-94 08:49:37
    // GMT", both needing " GMT"; a letter takes "Sun Nov  6 08:49:37 1994".
    if (isdigit(static_cast<unsigned char>(*p))) {
        if (!Number(p, t.tm_mday) || (*p != '-' && *p != ' '))
            return 0;
        ++p;
        if ((t.tm_mon = MonthAt(p)) < 0)
            return 0;
        p += 3;
        if (*p != '-' && *p != ' ')
            return 0;
        ++p;
        if (!Number(p, year) || *p++ != ' ' || !Clock(p, t) || strncasecmp(p, " GMT", 4) != 0)
            return 0;
    } else if (isalpha(static_cast<unsigned char>(*p))) {
        if ((t.tm_mon = MonthAt(p)) < 0)
            return 0;
        p += 3;
        while (*p == ' ')
            ++p;
        if (!Number(p, t.tm_mday) || *p++ != ' ' || !Clock(p, t) || *p++ != ' ')
            return 0;
        while (*p == ' ')
            ++p;
        if (!Number(p, year))
            return 0;
    } else {
        return 0;
    }
    // A year below 100 is taken as 1900 plus it: 94 gives 1994, and 1994 gives tm_year 94.
    t.tm_year = year > 99 ? year - 1900 : year;
    t.tm_isdst = -1;
    const time_t r = timegm(&t);
    // Failed parsing and times before 1970 both give 0.
    return r < 0 ? 0 : static_cast<int64_t>(r);
}

// The last three digits before the dot are milliseconds: "1700000000123.5" gives 1700000000
// seconds and 123500000 nanoseconds. Between 1 and 19 digits of seconds fit a uint64_t; rejected
// text leaves both outputs untouched.
void tarvi_util_split_jstime_to_seconds_nanoseconds(const char* text, uint64_t* seconds, uint64_t* nanoseconds)
{
    if (!text || !seconds || !nanoseconds)
        return;
    const char* dot = std::strchr(text, '.');
    const long whole = dot ? dot - text : static_cast<long>(std::strlen(text));
    const long k = whole - 3;
    if (k < 1 || k > 19)
        return;
    for (const char* p = text; p < text + whole; ++p)
        if (!isdigit(static_cast<unsigned char>(*p)))
            return;
    uint64_t s = 0;
    for (long i = 0; i < k; ++i)
        s = s * 10 + static_cast<uint64_t>(text[i] - '0');
    // Milliseconds and their fraction, truncated to whole nanoseconds.
    uint64_t ns = static_cast<uint64_t>((text[k] - '0') * 100 + (text[k + 1] - '0') * 10 + (text[k + 2] - '0')) * 1000000;
    if (dot) {
        uint64_t scale = 100000;
        // Up to six fraction digits are kept, scaled from 100000 down to 1; later digits are
        // ignored.
        for (const char* p = dot + 1; isdigit(static_cast<unsigned char>(*p)) && scale; ++p, scale /= 10)
            ns += static_cast<uint64_t>(*p - '0') * scale;
    }
    *seconds = s;
    *nanoseconds = ns;
}

// Compares two TarviMimeType entries by extension, ignoring case, in the shape qsort and bsearch
// take.
int tarvi_util_compare_mimetype(const void* a, const void* b)
{
    return strcasecmp(static_cast<const TarviMimeType*>(a)->extension, static_cast<const TarviMimeType*>(b)->extension);
}

// Fills every bit below the highest set one, then adds 1: 5 becomes 4, then 7, then 8; an exact
// power such as 8 stays 8.
uint32_t tarvi_util_upper_power_of_two(uint32_t v)
{
    if (v <= 1)
        return 1;
    --v;
    v |= v >> 1;
    v |= v >> 2;
    v |= v >> 4;
    v |= v >> 8;
    v |= v >> 16;
    return v + 1;  // 0 above 2^31: callers cap at their maximum
}

// -2 for bad arguments, -1 for a formatting error, else the length vsnprintf wanted, which exceeds
// size - 1 when the text was cut.
int tarvi_util_snprintf(char* area, size_t size, const char* format, ...)
{
    if (!area || !size || !format)
        return -2;
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(area, size, format, ap);
    va_end(ap);
    return n < 0 ? -1 : n;
}

// Returns the offset past the token, except for numbers and other text, where it stops at their
// start for the caller to parse.
long tarvi_util_json_decode_next_token(const char* text, int* type)
{
    long i = 0;
    while (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')
        ++i;
    static const char punct[] = "{:,}[]\"";
    const char c = text[i];
    if (c == 0) {
        *type = TARVI_TOK_END;
        return i;
    }
    if (const char* q = std::strchr(punct, c)) {
        *type = static_cast<int>(q - punct);
        return i + 1;
    }
    if (c == '-' || isdigit(static_cast<unsigned char>(c))) {
        *type = TARVI_TOK_NUMBER;
        return i;
    }
    static const struct {
        const char* word;
        int type;
    } words[] = {{"true", TARVI_TOK_TRUE}, {"false", TARVI_TOK_FALSE}, {"null", TARVI_TOK_NULL}};
    for (const auto& w : words) {
        const size_t n = std::strlen(w.word);
        // Words are matched by prefix and case-insensitively, with nothing checked after them.
        if (strncasecmp(text + i, w.word, n) == 0) {
            *type = w.type;
            return i + static_cast<long>(n);
        }
    }
    *type = TARVI_TOK_OTHER;
    return i;
}

long tarvi_util_json_decode_number(const char* text, long* integer, double* real, int* is_real)
{
    if (!text || !integer || !real || !is_real)
        return -1;
    long used = 0;
    int r = 0;
    // Counts digits, spaces, signs, dots and exponent letters; a dot or exponent letter marks the
    // number as real.
    for (const char* p = text; *p; ++p, ++used) {
        const char c = *p;
        if (c == '.' || c == 'e' || c == 'E')
            r = 1;
        else if (!isdigit(static_cast<unsigned char>(c)) && c != ' ' && c != '-' && c != '+')
            break;
    }
    if (used == 0)
        return -1;
    *real = std::strtod(text, nullptr);
    *integer = text[0] == '-' ? std::strtol(text, nullptr, 10) : static_cast<long>(std::strtoul(text, nullptr, 10));
    if (r)
        *integer = static_cast<long>(*real);
    *is_real = r;
    return used;
}

// text starts after the opening quote; the result counts the bytes through the closing quote, or
// -1 for missing end or bad escape. Output is cut to room - 1 bytes plus its zero, while *length
// keeps the full decoded length; a null out is only accepted for text without escapes.
long tarvi_util_json_decode_string(const char* text, char* out, size_t room, size_t* length)
{
    size_t n = 0;
    long i = 0;
    for (;; ++i) {
        char c = text[i];
        if (c == 0)
            return -1;
        if (c == '"')
            break;
        if (c == '\\') {
            if (!out)
                return -1;
            const char e = text[++i];
            switch (e) {
            case '"': case '\'': case '/': case '\\': c = e; break;
            case 'b': c = '\b'; break;
            case 'f': c = '\f'; break;
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            case 't': c = '\t'; break;
            case 'u': {
                // Only the last two of the four digits are kept, as one byte.
                for (int k = 1; k <= 4; ++k)
                    if (HexValue(text[i + k]) < 0)
                        return -1;
                c = static_cast<char>(HexValue(text[i + 3]) << 4 | HexValue(text[i + 4]));
                i += 4;
                break;
            }
            default: return -1;
            }
        }
        if (out && n + 1 < room)
            out[n] = c;
        ++n;
    }
    if (out && room)
        out[n < room ? n : room - 1] = 0;
    if (length)
        *length = n;
    return i + 1;
}

// Starts just inside an opening brace, at depth 1, and returns the offset past its matching '}',
// or -1 when the text ends first; braces inside strings and escaped quotes are passed over.
long tarvi_util_json_eat_object(const char* text)
{
    int depth = 1;
    for (long i = 0; text[i]; ++i) {
        const char c = text[i];
        if (c == '"') {
            for (++i; text[i] && text[i] != '"'; ++i)
                if (text[i] == '\\' && text[i + 1])
                    ++i;
            if (!text[i])
                return -1;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            return i + 1;
        }
    }
    return -1;
}
