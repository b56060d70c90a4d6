// Number-to-text and text-to-number work shared by the string instructions that name registers
// and those that reach them through addresses.
//
// A format comes from the program, so it is never handed to printf as it stands: it is checked
// to hold exactly one conversion that fits the value's kind, with a width and precision the
// caller's buffer can hold, and the value is converted to the type that conversion reads.
#pragma once

#include <cstddef>
#include <cstdint>

// How a numeric value lies in the image: the value of an instruction's type word.
enum class NumKind : uint16_t { Uint16 = 0, Int32 = 1, Real = 2 };
constexpr uint16_t NUM_KIND_LAST = static_cast<uint16_t>(NumKind::Real);

constexpr uint32_t NUM_FORMAT_BYTES = 20;  // the program's format field, zero byte included
// The largest work buffer a caller may name, zero byte included.
constexpr size_t NUM_TEXT_CAP_MAX = 258;

enum class NumSize : uint8_t { Plain, Short, Char, Long };

// Literal text around one conversion; spec is '%', flags, width, '.', precision, conversion.
struct NumFormat {
    char prefix[NUM_FORMAT_BYTES] {};
    size_t prefix_len = 0;
    char suffix[NUM_FORMAT_BYTES] {};
    size_t suffix_len = 0;
    char spec[NUM_FORMAT_BYTES + 1] {};
    char conv = 0;
    NumSize size = NumSize::Plain;
};

// Reads the 20-byte format; false for anything but one conversion of the kind (d i u o x X with
// h, hh or l for the integers, f F e E g G with l for the REAL, %% as text), a '*', a width or
// precision above bound_max, or a missing zero byte.
bool NumFormat_Parse(const uint8_t* text, NumKind kind, size_t bound_max, NumFormat& f);

// Writes the formatted text into text (cap bytes, 2 <= cap <= NUM_TEXT_CAP_MAX), at most cap - 1
// characters and no zero byte; len is the count kept. False when the text had to be cut.
bool NumFormat_Compose(const NumFormat& f, NumKind kind, uint32_t raw, char* text, size_t cap, size_t& len);

// Makes the last decimals characters of the number the fraction, filling out to "0.0..." when it
// is shorter; leading blanks and a sign stay in front ("-5" with 2 decimals is "-0.05"). The text
// is kept within cap characters (at most NUM_TEXT_CAP_MAX + 1, no zero byte); false when cut.
bool Text_PlacePoint(char* text, size_t cap, size_t& len, size_t decimals);

// A text one character longer than max gives up the leading zero of its number (".05",
// "-.05"), which is the only character that can go without changing the value.
void Text_DropSpareZero(char* text, size_t& len, size_t max);

// Decimal text as the controller's 32-bit strtol reads it (blanks, sign, digits; saturating),
// looking at no more than n bytes.
int32_t Text_ParseInt32(const uint8_t* s, size_t n);
// strtod's reading, narrowed to a REAL, looking at no more than n bytes.
float Text_ParseReal(const uint8_t* s, size_t n);

constexpr bool Real_IsInvalid(uint32_t raw) { return (raw & 0x7F800000u) == 0x7F800000u; }
