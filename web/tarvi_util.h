// Web HMI server: text and encoding helpers (hexadecimal, percent encoding, header search,
// HTTP dates, JavaScript times) and the small JSON reader of forwarded answers.
#pragma once

#include <cstddef>
#include <cstdint>

struct TarviMimeType;

void tarvi_util_hex_encode(const uint8_t* bytes, size_t n, char* out);
// n bytes of text and a NUL in a block of their own (free() it); null without memory.
char* tarvi_util_dup(const char* text, size_t n);
int tarvi_util_hex_decode(const char* text, long length, uint8_t* out, size_t room, size_t* count);
size_t tarvi_util_url_decode(const char* source, size_t length, char* out, size_t room, int plus_to_space,
                             int terminate);
// How many bytes from the start of the text the decoding leaves as they are: up to the first
// '%', or '+' where it becomes a space (the length when there is none).
size_t tarvi_util_url_plain_length(const char* text, size_t length, int plus_to_space);
int tarvi_util_url_compare(const char* a, const char* b, int stop_at_query);
long tarvi_util_strnstr(const char* area, size_t n, const char* needle, size_t m);
long tarvi_util_strcasenstr(const char* area, size_t n, const char* needle, size_t m);
size_t tarvi_util_output_http_time(int64_t seconds, char* out, size_t room);
int64_t tarvi_util_parse_http_time(const char* text);
void tarvi_util_split_jstime_to_seconds_nanoseconds(const char* text, uint64_t* seconds, uint64_t* nanoseconds);
int tarvi_util_compare_mimetype(const void* a, const void* b);
uint32_t tarvi_util_upper_power_of_two(uint32_t v);
int tarvi_util_snprintf(char* area, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
extern const char* const tarvi_util_abbr_month[12];

enum TarviJsonToken {
    TARVI_TOK_OBJECT_OPEN = 0, TARVI_TOK_COLON = 1, TARVI_TOK_COMMA = 2, TARVI_TOK_OBJECT_CLOSE = 3,
    TARVI_TOK_ARRAY_OPEN = 4, TARVI_TOK_ARRAY_CLOSE = 5, TARVI_TOK_STRING = 6, TARVI_TOK_NUMBER = 7,
    TARVI_TOK_TRUE = 8, TARVI_TOK_FALSE = 9, TARVI_TOK_NULL = 10, TARVI_TOK_END = 11, TARVI_TOK_OTHER = 12
};
long tarvi_util_json_decode_next_token(const char* text, int* type);
long tarvi_util_json_decode_number(const char* text, long* integer, double* real, int* is_real);
long tarvi_util_json_decode_string(const char* text, char* out, size_t room, size_t* length);
long tarvi_util_json_eat_object(const char* text);
