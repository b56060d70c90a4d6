/*
 * Builds JSON text piece by piece into a caller's buffer: each put function takes an output area
 * and its room and returns the bytes it placed, and with a null area it only counts them, so a
 * caller measures a whole answer once and then writes it into a buffer of that size. Writer keeps
 * the running count and stops at the first piece that does not fit, logging the size needed
 * through tarvi_json_call_error_callback. Composite writers hand Writer's At and Left to the basic
 * ones and Add what they return. Error answers take their text from tarvi_error_table, or for
 * codes over 9999 from the registered callbacks.
 */
#include "web/tarvi_json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "web/tarvi_callbacks.h"
#include "web/tarvi_options.h"
#include "web/tarvi_util.h"


// tarvi_get_error_strings scans this in order and stops at the code -1 entry, so that sentinel
// must stay last.
const TarviErrorEntry tarvi_error_table[] = {
    {0, "OK"},
    {300, "Unknown method"},
    {301, "Address not found"},
    {302, "Too many deferred read/write/query filter requests"},
    {303, "Send not possible"},
    {304, "Buffer overflow"},
    {401, "HTTP Authentication necessary but no header found - send a 401 Auth required"},
    {402, "RSA encrypted data not decryptable (corrupted data or corrupted/missing private key)"},
    {403, "Digest check failed"},
    {405, "Access denied"},
    {406, "Authorization header malformed"},
    {407, "Authorization data overflow, try later"},
    {408, "Password change failed"},
    {450, "Too many active sessions"},
    {451, "Requested session was not found"},
    {452, "X-TarVI digest does not match with our data"},
    {453, "X-TarVI is malformed"},
    {454, "X-TarVI is missing"},
    {455, "Auth type is form and no user/password were sent"},
    {457, "Required arguments are missing"},
    {459, "Subscription id not found"},
    {460, "Subscribed data item not found"},
    {461, "Publish queue overflow"},
    {462, "The nonce was already used - reply attack?"},
    {463, "Too many subscription frames in a session"},
    {464, "Too many subscription items in the server"},
    {465, "Subscribed data item already subscribed in this frame"},
    {466, "Session was aborted while waiting for data (queue overflow, expiry, other reasons)"},
    {467, "Invalid syntax of filter parameters"},
    {500, "Unspecified internal error"},
    {501, "Not implemented"},
    {502, "Data read callback not set"},
    {503, "Data write callback not set"},
    {505, "Password change callback not set"},
    {506, "Error fetching callback not set"},
    {507, "Password digest callback not set"},
    {508, "Lost a request waiting for auth"},
    {509, "Received no historized data"},
    {510, "Read history callback not set"},
    {600, "Remote server unknown"},
    {601, "Remote server not accessible"},
    {602, "Remote server address not resolvable"},
    {603, "Requested remote session was not found"},
    {604, "Missing/invalid data in the remote response"},
    {605, "Invalid X-TarVI header in remote request"},
    {606, "Cannot process remote create session - no info, no RSA keys or level < Advanced?"},
    {607, "Send to remote server failed"},
    {608, "Cannot process remote login - no info, no RSA keys or level < Advanced?"},
    {609, "Login at the remote server failed"},
    {610, "Multipoint server is HTTP Digest, remote one not - cannot login"},
    {611, "Client not logged into multipoint server"},
    {612, "Server sent 401 but it is neither basic nor digest"},
    {613, "No or lost own authentication while handshaking the HTTP auth"},
    {614, "Different realms in multipoint and remote server - cannot login"},
    {615, "Remote server want's digest algorithm or qop we don't support"},
    {616, "Malformed WWW-Authenticate header"},
    {617, "Multipoint server without security can only communicate with servers without one as well"},
    {900, "Out of memory"},
    {10000, "Invalid Data"},
    {-1, nullptr},
};

namespace {

// Written in place of the error text when neither the table nor a callback supplied one.
constexpr const char* kNoText = "Cannot convert error code to an error string";

// Writes pieces into out while they fit; a piece that does not fit stops the writer.
struct Writer {
    // Null while measuring: then nothing is copied and only count grows.
    char* out;
    // Bytes available at out; not checked while measuring.
    size_t room;
    size_t count = 0;
    // Function name put into the buffer-too-small log line.
    const char* function;
    // Sticky: once a piece failed to fit, every later Put and PutRun does nothing and returns
    // false, so count stays at the bytes really written.
    bool failed = false;

    // All or nothing: a piece that overflows is not written at all and the log gets count + n as
    // the size needed. Example: room 5, count 4, a 2-byte piece logs 6 and leaves count at 4.
    bool Put(const char* piece, size_t n)
    {
        if (failed)
            return false;
        if (out) {
            if (count + n > room) {
                tarvi_json_call_error_callback(function, static_cast<long>(count + n), 2);
                failed = true;
                return false;
            }
            std::memcpy(out + count, piece, n);
        }
        count += n;
        return true;
    }
    bool Put(const char* text) { return Put(text, std::strlen(text)); }
    // A run of bytes each put as it stands: where the run does not fit, the bytes that fit are
    // written and the writer stops at the first that does not, as byte by byte it would.
    bool PutRun(const char* run, size_t n)
    {
        if (failed)
            return false;
        // Example: room 10, count 7, a run of 5: the 3 bytes that fit are copied, count becomes
        // 10, and Put of the fourth byte logs 11 and sets failed.
        if (out && count + n > room) {
            const size_t fit = room > count ? room - count : 0;
            std::memcpy(out + count, run, fit);
            count += fit;
            return Put(run + fit, 1);
        }
        if (out)
            std::memcpy(out + count, run, n);
        count += n;
        return true;
    }
    // No room check here: the nested writer already checked its bytes against Left.
    void Add(size_t n)
    {
        // A nested writer already placed (or measured) its bytes at out + count.
        count += n;
    }
    // Null while measuring, so a nested writer given At measures too.
    char* At() { return out ? out + count : nullptr; }
    // Zero while measuring, matching the null from At.
    size_t Left() const { return out ? room - count : 0; }
};

// One "language":"text" member of a localized object, with the comma before all but the first.
void PutLanguagePair(Writer& w, const char* language, const char* text, bool first)
{
    if (!first)
        w.Add(tarvi_json_put_delimiter(w.At(), w.Left(), TARVI_JSON_COMMA));
    w.Add(tarvi_json_put_string(w.At(), w.Left(), language, -1));
    w.Add(tarvi_json_put_delimiter(w.At(), w.Left(), TARVI_JSON_COLON));
    w.Add(tarvi_json_put_string(w.At(), w.Left(), text, -1));
}

// Whole text or nothing: on overflow the buffer is left untouched and 0 is returned.
size_t PutNumberText(char* out, size_t room, const char* text, const char* function)
{
    Writer w {out, room, 0, function};
    w.Put(text);
    return w.count;
}

}  // namespace

// Code 1 is a bad parameter, code 2 a buffer too small with count the bytes needed; any other code
// is logged as unknown. Every message goes to tarvi_log.
void tarvi_json_call_error_callback(const char* function, long count, int code)
{
    char text[512];
    if (code == 1)
        std::snprintf(text, sizeof text,
                      "Internal JSON builder error: Parameter of function are invalid! Please verify parameters for function: \"%s\"!",
                      function);
    else if (code == 2)
        std::snprintf(text, sizeof text,
                      "Internal JSON builder error: Buffer is too small! %i bytes needed! Please verify function: \"%s\"!",
                      static_cast<int>(count), function);
    else
        std::snprintf(text, sizeof text,
                      "Internal JSON builder error: Unknown JSON error_code code! error_code Code: %i! Please verify function: \"%s\"!",
                      code, function);
    tarvi_log("%s", text);
}

// Room left after count bytes, or 0 with the needed size logged when count exceeds room; room
// equal to count gives 0 without a log.
long tarvi_json_check_bound(long room, long count, const char* function)
{
    if (room < count) {
        tarvi_json_call_error_callback(function, count, 2);
        return 0;
    }
    return room - count;
}

size_t tarvi_json_put_delimiter(char* out, size_t room, int delimiter)
{
    // Indexed by TarviJsonDelimiter, so this order must match the enum's values.
    static const char delimiters[] = "{:,}[]";
    if (delimiter < 0 || delimiter > 5) {
        tarvi_json_call_error_callback("tarvi_json_put_delimiter", 0, 1);
        return 0;
    }
    Writer w {out, room, 0, "tarvi_json_put_delimiter"};
    w.Put(&delimiters[delimiter], 1);
    return w.count;
}

size_t tarvi_json_put_string(char* out, size_t room, const char* text, long length)
{
    // A null text logs a bad parameter and writes nothing, not even the quotes.
    if (!text) {
        tarvi_json_call_error_callback("tarvi_json_put_string", 0, 1);
        return 0;
    }
    Writer w {out, room, 0, "tarvi_json_put_string"};
    w.Put("\"", 1);
    const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
    // Runs of bytes that need no escape go out at once: answers carry thousands of addresses and
    // member names.
    const auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '/' && c != '\\'; };
    // Each turn either sends the longest run of plain bytes starting at i and resumes after it (i
    // = run - 1, then ++i), or escapes the single byte at i.
    for (size_t i = 0; i < n; ++i) {
        size_t run = i;
        while (run < n && plain(static_cast<unsigned char>(text[run])))
            ++run;
        if (run > i) {
            if (!w.PutRun(text + i, run - i))
                return w.count;
            i = run - 1;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char esc[8];
        switch (c) {
        case 0x08: w.Put("\\b", 2); break;
        case 0x09: w.Put("\\t", 2); break;
        case 0x0A: w.Put("\\n", 2); break;
        case 0x0D: w.Put("\\r", 2); break;
        case 0x22: w.Put("\\\"", 2); break;
        case 0x2F: w.Put("\\/", 2); break;
        case 0x5C: w.Put("\\\\", 2); break;
        default:
            // Only printable ASCII goes out as it is: a text item's byte 0x80 or a stray byte of a
            // file would otherwise make the whole answer invalid for a JSON reader.
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            w.Put(esc, 6);
        }
        // On overflow the closing quote is left out and the count of bytes already written is
        // returned.
        if (w.failed)
            return w.count;
    }
    w.Put("\"", 1);
    return w.count;
}

size_t tarvi_json_put_hex_data(char* out, size_t room, const uint8_t* bytes, long length, int uppercase)
{
    if (!bytes) {
        tarvi_json_call_error_callback("tarvi_json_put_hex_data", 0, 1);
        return 0;
    }
    const char* digits = uppercase ? "0123456789ABCDEF" : "0123456789abcdef";
    Writer w {out, room, 0, "tarvi_json_put_hex_data"};
    w.Put("\"", 1);
    // A negative length reads up to the first zero byte, as in a C string. Each byte becomes two
    // digits, high nibble first: 0x3F gives 3f, or 3F with uppercase.
    for (long i = 0; length < 0 ? bytes[i] != 0 : i < length; ++i) {
        const char pair[2] = {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
        if (!w.Put(pair, 2))
            return w.count;
    }
    w.Put("\"", 1);
    return w.count;
}

// Decimal digits of `value` at `at`, zero-padded to `width`; the end. (Every list answer writes
// a few numbers per item, twice: measured, then written. A formatted print each time would cost
// more than the rest of the item.)
static char* Decimal(char* at, char* end, uint64_t value, int width = 0)
{
    // With room for the longest number and its padding the digits go in place, the padding put
    // in front of them after.
    if (end - at >= 20 + width) {
        // to_chars writes at least one digit (0 gives "0"). Example: value 7, width 3: "7" is
        // moved right two places and "00" is filled in front, giving "007".
        const auto r = std::to_chars(at, end, value);
        const int length = static_cast<int>(r.ptr - at);
        if (length >= width)
            return r.ptr;
        std::memmove(at + (width - length), at, static_cast<size_t>(length));
        std::memset(at, '0', static_cast<size_t>(width - length));
        return at + width;
    }
    // Near end the digits go to a scratch buffer first and are copied only as far as end allows,
    // so the output is cut short instead of running past end.
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, value);
    for (int pad = width - static_cast<int>(r.ptr - digits); pad > 0 && at < end; --pad)
        *at++ = '0';
    for (const char* p = digits; p < r.ptr && at < end; ++p)
        *at++ = *p;
    return at;
}

size_t tarvi_json_put_integer(char* out, size_t room, int32_t value, int is_unsigned)
{
    char text[32];
    char* at = text;
    // One short of the buffer, keeping a byte for the terminator written after the digits.
    char* const end = text + sizeof text - 1;
    if (is_unsigned) {
        // The bits are read as uint32, so -1 prints as 4294967295.
        at = Decimal(at, end, static_cast<uint32_t>(value));
    } else {
        if (value < 0)
            *at++ = '-';
        // The magnitude goes through int64, so INT32_MIN gives 2147483648 without overflowing.
        at = Decimal(at, end, value < 0 ? 0ull - static_cast<uint64_t>(static_cast<int64_t>(value)) : static_cast<uint64_t>(value));
    }
    *at = 0;
    return PutNumberText(out, room, text, "tarvi_json_put_integer");
}

size_t tarvi_json_put_real(char* out, size_t room, double value)
{
    // NaN and the infinities have no JSON form and are written as null.
    if (std::isnan(value) || value > 1.7976931348623157e308 || value < -1.7976931348623157e308)
        return tarvi_json_put_null(out, room);
    char text[64];
    // At most 16 significant digits: 0.1 gives "0.1", 1e20 gives "1e+20".
    std::snprintf(text, sizeof text, "%.16g", value);
    // A locale's decimal comma is not JSON.
    for (char* p = text; *p; ++p)
        if (*p == ',')
            *p = '.';
    return PutNumberText(out, room, text, "tarvi_json_put_real");
}

size_t tarvi_json_put_boolean(char* out, size_t room, int flag)
{
    return PutNumberText(out, room, flag ? "true" : "false", "tarvi_json_put_boolean");
}

size_t tarvi_json_put_null(char* out, size_t room) { return PutNumberText(out, room, "null", "tarvi_json_put_null"); }

size_t tarvi_json_put_timestamp(char* out, size_t room, const TarviTimestamp* t)
{
    if (!t) {
        tarvi_json_call_error_callback("tarvi_json_put_timestamp", 0, 1);
        return 0;
    }
    // Milliseconds: the seconds, the three digits of whole milliseconds, and the rest in six.
    char text[48];
    char* at = text;
    char* const end = text + sizeof text - 1;
    const unsigned long s = t->seconds, ns = t->nanoseconds;
    // Example: 5 s and 123456789 ns give 5123.456789; 5 s and 0 ns give 5000; 0 s and 2500000 ns
    // give 2.500000.
    if (s && ns) {
        at = Decimal(at, end, s);
        at = Decimal(at, end, ns / 1000000, 3);
        *at++ = '.';
        at = Decimal(at, end, ns % 1000000, 6);
    } else if (ns == 0) {
        at = Decimal(at, end, s);
        for (int i = 0; i < 3; ++i)
            *at++ = '0';
    } else {
        at = Decimal(at, end, ns / 1000000);
        *at++ = '.';
        at = Decimal(at, end, ns % 1000000, 6);
    }
    *at = 0;
    return PutNumberText(out, room, text, "tarvi_json_put_timestamp");
}

size_t tarvi_json_put_data_value(char* out, size_t room, const TarviValue* v)
{
    if (!v) {
        tarvi_json_call_error_callback("tarvi_json_put_data_value", 0, 1);
        return 0;
    }
    // 64-bit integers go out as reals through double. U32 is cast to int32 only to pass the
    // parameter, and put_integer reads it back as unsigned. NONE and unknown types give null.
    switch (v->type) {
    case TARVI_VALUE_BOOL: return tarvi_json_put_boolean(out, room, v->payload.boolean);
    case TARVI_VALUE_I32: return tarvi_json_put_integer(out, room, v->payload.i32, 0);
    case TARVI_VALUE_I64: return tarvi_json_put_real(out, room, static_cast<double>(v->payload.i64));
    case TARVI_VALUE_U32: return tarvi_json_put_integer(out, room, static_cast<int32_t>(v->payload.u32), 1);
    case TARVI_VALUE_U64: return tarvi_json_put_real(out, room, static_cast<double>(v->payload.u64));
    case TARVI_VALUE_FLOAT: return tarvi_json_put_real(out, room, static_cast<double>(v->payload.f));
    case TARVI_VALUE_DOUBLE: return tarvi_json_put_real(out, room, v->payload.d);
    case TARVI_VALUE_TEXT:
        return v->payload.text ? tarvi_json_put_string(out, room, v->payload.text, -1) : tarvi_json_put_null(out, room);
    default: return tarvi_json_put_null(out, room);
    }
}

size_t tarvi_json_put_value(char* out, size_t room, const TarviValue* v)
{
    if (!v) {
        tarvi_json_call_error_callback("tarvi_json_put_value", 0, 1);
        return 0;
    }
    // Writes only the "value": member, without braces, for the caller to place inside its own
    // object.
    Writer w {out, room, 0, "tarvi_json_put_value"};
    w.Add(tarvi_json_put_string(w.At(), w.Left(), "value", -1));
    w.Add(tarvi_json_put_delimiter(w.At(), w.Left(), TARVI_JSON_COLON));
    w.Add(tarvi_json_put_data_value(w.At(), w.Left(), v));
    return w.count;
}

size_t tarvi_json_put_localized_strings(char* out, size_t room, const TarviLocalizedText* texts)
{
    if (!texts) {
        tarvi_json_call_error_callback("tarvi_json_put_localized_strings", 0, 1);
        return 0;
    }
    // A first pair with a language but no text is a plain string, written as one JSON string
    // instead of an object.
    if (texts[0].language && !texts[0].text)
        return tarvi_json_put_string(out, room, texts[0].language, -1);
    Writer w {out, room, 0, "tarvi_json_put_localized_strings"};
    w.Add(tarvi_json_put_delimiter(w.At(), w.Left(), TARVI_JSON_OBJ_OPEN));
    // The object ends at the first pair missing either its language or its text.
    for (int i = 0; texts[i].language && texts[i].text; ++i)
        PutLanguagePair(w, texts[i].language, texts[i].text, i == 0);
    w.Add(tarvi_json_put_delimiter(w.At(), w.Left(), TARVI_JSON_OBJ_CLOSE));
    return w.count;
}

size_t tarvi_json_serialize_localized_strings(char* out, size_t room, const char* packed)
{
    if (!packed) {
        tarvi_json_call_error_callback("tarvi_json_serialize_localized_strings", 0, 1);
        return 0;
    }
    // A leading zero byte marks a plain string at packed + 1. Otherwise language and text
    // alternate, each ended by a zero byte: "en\0Hi\0de\0Hallo\0\0" gives
    // {"en":"Hi","de":"Hallo"}. The list ends at an empty language or after a pair with an empty
    // text.
    if (packed[0] == 0)
        return tarvi_json_put_string(out, room, packed + 1, -1);
    Writer w {out, room, 0, "tarvi_json_serialize_localized_strings"};
    w.Add(tarvi_json_put_delimiter(w.At(), w.Left(), TARVI_JSON_OBJ_OPEN));
    for (const char* p = packed; *p;) {
        const char* language = p;
        const char* text = language + std::strlen(language) + 1;
        PutLanguagePair(w, language, text, p == packed);
        if (!*text)
            break;
        p = text + std::strlen(text) + 1;
    }
    w.Add(tarvi_json_put_delimiter(w.At(), w.Left(), TARVI_JSON_OBJ_CLOSE));
    return w.count;
}

const char* tarvi_get_error_strings(int code, const TarviLocalizedText** localized)
{
    // Always cleared; this lookup supplies no localized texts.
    if (localized)
        *localized = nullptr;
    for (const TarviErrorEntry* e = tarvi_error_table; e->code >= 0; ++e)
        if (e->code == code)
            return e->text;
    return nullptr;
}

size_t tarvi_json_put_error_object(char* out, size_t room, int code, bool always_text)
{
    size_t n = 0;
    // Counted here without a Writer: each piece is measured, or written at out + n, and adds only
    // the bytes it managed to place; later pieces still try with the room left.
    auto at = [&] { return out ? out + n : nullptr; };
    auto left = [&] { return out ? room - n : 0; };
    n += tarvi_json_put_delimiter(at(), left(), TARVI_JSON_OBJ_OPEN);
    n += tarvi_json_put_string(at(), left(), "error", -1);
    n += tarvi_json_put_delimiter(at(), left(), TARVI_JSON_COLON);
    n += tarvi_json_put_integer(at(), left(), code, 0);
    if (code != 0 || always_text) {
        n += tarvi_json_put_delimiter(at(), left(), TARVI_JSON_COMMA);
        n += tarvi_json_put_string(at(), left(), "errorstring", -1);
        n += tarvi_json_put_delimiter(at(), left(), TARVI_JSON_COLON);
        n += tarvi_util_write_errstrings(at(), left(), code);
    }
    n += tarvi_json_put_delimiter(at(), left(), TARVI_JSON_OBJ_CLOSE);
    return n;
}

size_t tarvi_util_write_errstrings(char* out, size_t room, int code)
{
    const char* text = nullptr;
    const TarviLocalizedText* localized = nullptr;
    int free_after = 0;
    // Codes up to 9999 come from the table only. Above that the extended callback is asked first,
    // then the simple one; with neither set, the text of 506 is written.
    if (code <= 9999) {
        text = tarvi_get_error_strings(code, nullptr);
    } else if (tarvi_callbacks().error_text_ex) {
        tarvi_callbacks().error_text_ex(code, &text, &localized, &free_after);
    } else if (tarvi_callbacks().error_text_simple) {
        text = tarvi_callbacks().error_text_simple(code);
    } else {
        text = tarvi_get_error_strings(506, nullptr);
    }
    size_t n;
    if (localized) {
        n = tarvi_json_put_localized_strings(out, room, localized);
        // Every text is freed but only localized[0].language, so an extended callback that asks
        // for freeing must allocate all the language names in one block starting there.
        if (free_after) {
            for (int i = 0; localized[i].language; ++i)
                std::free(const_cast<char*>(localized[i].text));
            std::free(const_cast<char*>(localized[0].language));
        }
    } else {
        // A code with no table entry, or a callback giving no text, writes kNoText.
        n = tarvi_json_put_string(out, room, text ? text : kNoText, -1);
        if (free_after)
            std::free(const_cast<char*>(text));
    }
    return n;
}
