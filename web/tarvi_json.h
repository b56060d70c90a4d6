// Web HMI server: the two-pass JSON writer (called without an output area a writer only
// measures) and the table of error codes every JSON error answer carries.
#pragma once

#include <cstddef>
#include <cstdint>

// The values are indexes into the "{:,}[]" table of tarvi_json_put_delimiter, so their order must
// match it.
enum TarviJsonDelimiter { TARVI_JSON_OBJ_OPEN = 0, TARVI_JSON_COLON = 1, TARVI_JSON_COMMA = 2, TARVI_JSON_OBJ_CLOSE = 3,
                          TARVI_JSON_ARR_OPEN = 4, TARVI_JSON_ARR_CLOSE = 5 };

// tarvi_json_put_data_value writes I64 and U64 as reals through double, and NONE or any unknown
// type as null.
enum TarviValueType : uint32_t {
    TARVI_VALUE_NONE = 0, TARVI_VALUE_BOOL = 1, TARVI_VALUE_I32 = 2, TARVI_VALUE_I64 = 3, TARVI_VALUE_U32 = 4,
    TARVI_VALUE_U64 = 5, TARVI_VALUE_FLOAT = 6, TARVI_VALUE_DOUBLE = 7, TARVI_VALUE_TEXT = 8
};

// type selects the payload member that is read; the JSON writer does not read reserved.
struct TarviValue {
    uint32_t reserved;
    uint32_t type;
    union {
        uint8_t boolean;
        int32_t i32;
        int64_t i64;
        uint32_t u32;
        uint64_t u64;
        float f;
        double d;
        const char* text;
        uint8_t raw[8];
    } payload;
};
// Two 32-bit words and an 8-byte union: 16 bytes.
static_assert(sizeof(TarviValue) == 16);

// tarvi_json_put_timestamp writes this as milliseconds: the seconds, then nanoseconds split into
// three digits of whole milliseconds and six digits of the rest.
struct TarviTimestamp {
    uint32_t seconds;
    uint32_t nanoseconds;
};

// (language, text) pairs ending with a pair whose language is null.
struct TarviLocalizedText {
    const char* language;
    const char* text;
};

// tarvi_error_table ends with the entry of code -1 and a null text.
struct TarviErrorEntry {
    int32_t code;
    const char* text;
};
extern const TarviErrorEntry tarvi_error_table[];


// Each put function writes at out within room and returns its byte count; with out null it only
// measures.
size_t tarvi_json_put_delimiter(char* out, size_t room, int delimiter);
size_t tarvi_json_put_string(char* out, size_t room, const char* text, long length);
size_t tarvi_json_put_hex_data(char* out, size_t room, const uint8_t* bytes, long length, int uppercase);
size_t tarvi_json_put_integer(char* out, size_t room, int32_t value, int is_unsigned);
size_t tarvi_json_put_real(char* out, size_t room, double value);
size_t tarvi_json_put_boolean(char* out, size_t room, int flag);
size_t tarvi_json_put_null(char* out, size_t room);
size_t tarvi_json_put_timestamp(char* out, size_t room, const TarviTimestamp* t);
size_t tarvi_json_put_data_value(char* out, size_t room, const TarviValue* v);
size_t tarvi_json_put_value(char* out, size_t room, const TarviValue* v);
size_t tarvi_json_put_localized_strings(char* out, size_t room, const TarviLocalizedText* texts);
size_t tarvi_json_serialize_localized_strings(char* out, size_t room, const char* packed);
size_t tarvi_util_write_errstrings(char* out, size_t room, int code);
// {"error":code,"errorstring":text}; the text is left out for code 0 unless always_text.
size_t tarvi_json_put_error_object(char* out, size_t room, int code, bool always_text = false);
// Searches tarvi_error_table only and gives null for a code not in it; *localized is set to null.
const char* tarvi_get_error_strings(int code, const TarviLocalizedText** localized);
// Room minus count, or 0 with the needed size logged when count is larger.
long tarvi_json_check_bound(long room, long count, const char* function);
void tarvi_json_call_error_callback(const char* function, long count, int code);
