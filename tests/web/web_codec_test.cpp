// Encoding and cryptographic helpers of the web HMI server.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>

#include "web/tarvi_crypto.h"
#include "web/tarvi_options.h"
#include "web/tarvi_util.h"

namespace {

// Feeds the text to one MD5 context in pieces of `piece` bytes and checks that each call returns
// 0. It then turns the 16-byte digest into 32 hex digits. A piece of 0 means one call for the
// whole text. For example, the 80-byte text in 7-byte pieces takes 12 calls, and the last one has
// min(7, 80 - 77) = 3 bytes.
std::string Md5Hex(const std::string& text, size_t piece = 0)
{
    TarviMd5Context c;
    tarvi_md5_init(&c);
    // An empty text gets a piece of 1 rather than 0, so the step `i += piece` can never be zero.
    if (!piece)
        piece = text.size() ? text.size() : 1;
    for (size_t i = 0; i < text.size(); i += piece)
        EXPECT_EQ(tarvi_md5_process(&c, reinterpret_cast<const uint8_t*>(text.data()) + i,
                                    static_cast<long>(std::min(piece, text.size() - i))), 0);
    // The same 33 bytes hold the 16 digest bytes first and then the 32 hex digits. The returned
    // string runs up to the NUL after them.
    char out[33];
    EXPECT_EQ(tarvi_md5_done(&c, reinterpret_cast<uint8_t*>(out)), 0);
    tarvi_util_hex_encode(reinterpret_cast<uint8_t*>(out), 16, out);  // in place
    return out;
}

}  // namespace

// Each text is hashed both in one call and in 7-byte pieces. In the 80-byte text, the piece
// covering bytes 63 to 69 straddles the 64-byte block boundary, so the buffered path is exercised
// as well.
TEST(WebCodec, Md5OfTheRfcSuiteInOneAndInPieces)
{
    const struct {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Md5Hex(c.text), c.digest) << c.text;
        EXPECT_EQ(Md5Hex(c.text, 7), c.digest) << c.text;
    }
    // A zeroed context with an out-of-range buffered count is refused: process returns -1 at 65,
    // and done already returns -1 at 64.
    TarviMd5Context bad {};
    bad.buffered = 65;
    EXPECT_EQ(tarvi_md5_process(&bad, reinterpret_cast<const uint8_t*>("x"), 1), -1);
    uint8_t out[16];
    bad.buffered = 64;
    EXPECT_EQ(tarvi_md5_done(&bad, out), -1);
}

// Decoding returns 0 on success with the byte count in `n`, and 1 on failure. With length -1,
// decoding stops at the first non-hex character, so "0a1bzz" gives two bytes. An odd digit before
// that stop, a non-hex digit inside an explicit length, more pairs than room, or a null count
// pointer each give 1.
TEST(WebCodec, HexDecodeAndEncode)
{
    uint8_t out[8];
    // The count starts at 99 so the checks after a success show that it was written.
    size_t n = 99;
    EXPECT_EQ(tarvi_util_hex_decode("0a1", 3, out, sizeof out, &n), 1);
    EXPECT_EQ(tarvi_util_hex_decode("0a1bzz", -1, out, sizeof out, &n), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(out[0], 0x0a);
    EXPECT_EQ(out[1], 0x1b);
    EXPECT_EQ(tarvi_util_hex_decode("0a1", -1, out, sizeof out, &n), 1) << "a pair with one digit";
    EXPECT_EQ(tarvi_util_hex_decode("AbCd", 4, out, sizeof out, &n), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_EQ(tarvi_util_hex_decode("", 0, out, sizeof out, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(tarvi_util_hex_decode("0a0b0c", -1, out, 2, &n), 1) << "more pairs than room";
    EXPECT_EQ(tarvi_util_hex_decode("0x", 2, out, sizeof out, &n), 1);
    EXPECT_EQ(tarvi_util_hex_decode("00", 2, out, sizeof out, nullptr), 1);
}

// The arguments are the text, its length, the output, the room, whether '+' becomes a space, and
// whether a NUL is written. The result is the count of bytes output.
TEST(WebCodec, UrlDecodeAndCompare)
{
    char out[32];
    const char* text = "a%2Fb+c%zz";
    // The text "a%2Fb+c%zz" becomes a, '/', b, space, c, then "%zz" copied as it stands, since z
    // is no hex digit: 8 bytes.
    EXPECT_EQ(tarvi_util_url_decode(text, std::strlen(text), out, sizeof out, 1, 1), 8u);
    EXPECT_STREQ(out, "a/b c%zz");
    EXPECT_EQ(tarvi_util_url_decode(text, std::strlen(text), out, sizeof out, 0, 1), 8u);
    EXPECT_STREQ(out, "a/b+c%zz");
    // A room of 4 with a NUL leaves 3 bytes of output.
    EXPECT_EQ(tarvi_util_url_decode("abcdef", 6, out, 4, 0, 1), 3u) << "room less the NUL";
    EXPECT_STREQ(out, "abc");
    // An escape whose two digits do not both fit inside the given length is copied as two literal
    // bytes.
    EXPECT_EQ(tarvi_util_url_decode("%4", 2, out, sizeof out, 0, 1), 2u) << "escape cut by the length";
    // Decoding in place works because each escape shrinks three bytes to one, so output never gets
    // ahead of input.
    char in_place[] = "x%41%42y";
    EXPECT_EQ(tarvi_util_url_decode(in_place, 8, in_place, sizeof in_place, 0, 1), 4u);
    EXPECT_STREQ(in_place, "xABy");

    // With the last argument 1, escapes are decoded and the comparison ends at '?', so "%3F"
    // matches "?" and differing queries still compare equal. With 0 the queries count, and 'r' <
    // 'w' gives -1.
    EXPECT_EQ(tarvi_util_url_compare("/tarVI/?read", "/tarVI/%3Fread", 1), 0);
    EXPECT_EQ(tarvi_util_url_compare("/tarVI/?read", "/tarVI/?write", 1), 0);
    EXPECT_EQ(tarvi_util_url_compare("/tarVI/?read", "/tarVI/?write", 0), -1);
    EXPECT_EQ(tarvi_util_url_compare("/a", "/ab", 0), -1);
    EXPECT_EQ(tarvi_util_url_compare("/ab", "/a", 0), 1);
    EXPECT_EQ(tarvi_util_url_compare("/a\"rest", "/a", 0), 0) << "a double quote ends the text";
    EXPECT_EQ(tarvi_util_url_compare("/\xC3", "/a", 0), 1) << "bytes compare unsigned";
}

// Plain runs are passed over a word at a time: escapes and pluses at every place of a word, at
// a buffer's end, and outputs cut by the room come out as byte by byte.
TEST(WebCodec, UrlDecodeAroundWordsAndEnds)
{
    // Each case gives the text, the room in bytes including the NUL, the plus flag and the
    // expected output.
    struct Case {
        const char* text;
        size_t room;
        int plus;
        const char* want;
    } cases[] = {
        {"address[]", 64, 1, "address[]"},
        {"abcdefg%41", 64, 1, "abcdefgA"},                 // escape starting at the word's last byte
        {"abcdefgh%41ijklmnop%42", 64, 1, "abcdefghAijklmnopB"},  // at a word's start, and at the end
        {"abcdefghijklmno+", 64, 1, "abcdefghijklmno "},
        {"abcdefghijklmno+", 64, 0, "abcdefghijklmno+"},
        {"abcdefghijklmn%4", 64, 1, "abcdefghijklmn%4"},   // an escape cut by the end
        {"abcdefghijklmno%", 64, 1, "abcdefghijklmno%"},
        {"abcdefgh%zzijklmnop", 64, 1, "abcdefgh%zzijklmnop"},
        {"%41%42%43%44%45%46%47%48%49", 64, 1, "ABCDEFGHI"},
        {"++++++++++", 64, 1, "          "},
        {"abcdefghijklmnopqrstuvwxyz", 11, 1, "abcdefghij"},  // room for ten and the NUL
        {"abcdefgh%41ijklmnop", 11, 1, "abcdefghAi"},
        {"R_1_0_INT16\xff\x80%C3%A9", 64, 1, "R_1_0_INT16\xff\x80\xc3\xa9"},
    };
    // Every case writes the NUL, so the byte after the returned count must be 0.
    for (const Case& c : cases) {
        char out[64];
        const size_t n = tarvi_util_url_decode(c.text, std::strlen(c.text), out, c.room, c.plus, 1);
        EXPECT_EQ(std::string(out, n), c.want) << c.text;
        EXPECT_EQ(out[n], 0) << c.text;
    }
    // In place, the bytes after an escape move back over it.
    char in_place[] = "%5B%5Dabcdefghijklmnopqrstuvwxyz+%2B0123456789";
    // The input has leading escapes, a long plain run, a plus and "%2B". Each escape pulls every
    // later byte back by two.
    const size_t n = tarvi_util_url_decode(in_place, std::strlen(in_place), in_place, sizeof in_place, 1, 1);
    EXPECT_STREQ(in_place, "[]abcdefghijklmnopqrstuvwxyz +0123456789");
    EXPECT_EQ(n, std::strlen(in_place));
    // Without the NUL every byte of the room is output.
    char exact[8];
    // With the NUL flag 0, all 8 bytes of room take output and no terminator is written.
    EXPECT_EQ(tarvi_util_url_decode("abcdefghij", 10, exact, sizeof exact, 1, 0), 8u);
    EXPECT_EQ(std::string(exact, 8), "abcdefgh");
    // A room of 0 with a NUL requested outputs nothing and returns 0.
    EXPECT_EQ(tarvi_util_url_decode("abc", 3, exact, 0, 1, 1), 0u) << "no room for the NUL";

    // Texts dense in escapes, pluses and hex digits, against the byte-by-byte decoding, at
    // every room, into another buffer and in place.
    const auto reference = [](const std::string& text, size_t room, bool plus) {
        std::string out;
        const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
        for (size_t i = 0; i < text.size() && out.size() + 1 < room;) {
            if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2])) {
                out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 3;
            } else {
                out += plus && text[i] == '+' ? ' ' : text[i];
                ++i;
            }
        }
        return out;
    };
    // The fixed seed makes every round repeatable. Doubling '%' and '+' in the alphabet makes
    // escapes and pluses dense. Rooms of 1 to 45 stay within the 64-byte output buffer, and texts
    // run from 0 to 39 bytes.
    std::mt19937 random(7);
    const char alphabet[] = "ab%%++4F1z";
    for (int round = 0; round < 2000; ++round) {
        std::string text(random() % 40, 'a');
        for (char& c : text)
            c = alphabet[random() % (sizeof alphabet - 1)];
        const size_t room = 1 + random() % 45;
        const bool plus = random() % 2;
        char out[64];
        const size_t n = tarvi_util_url_decode(text.data(), text.size(), out, room, plus, 1);
        ASSERT_EQ(std::string(out, n), reference(text, room, plus)) << text << " in " << room;
        // The copy carries a NUL so the in-place call has length + 1 bytes of room, and its output
        // is never cut by the room.
        std::string same = text + '\0';
        const size_t m = tarvi_util_url_decode(same.data(), text.size(), same.data(), text.size() + 1, plus, 1);
        ASSERT_EQ(std::string(same.data(), m), reference(text, text.size() + 1, plus)) << text;
    }
}

// The search returns the offset of the first match within the given haystack length, or -1. With
// length 5, "abcabc" finds "bc" at 1. The case-blind variant matches "content-LENGTH:" at offset
// 3.
TEST(WebCodec, SearchInHeaders)
{
    EXPECT_EQ(tarvi_util_strnstr("GET / HTTP/1.0\r\n", 16, "\r\n", 2), 14);
    EXPECT_EQ(tarvi_util_strnstr("abc", 3, "abcd", 4), -1);
    EXPECT_EQ(tarvi_util_strnstr("abcabc", 5, "bc", 2), 1);
    EXPECT_EQ(tarvi_util_strnstr("abcab", 5, "bd", 2), -1);
    EXPECT_EQ(tarvi_util_strcasenstr("x\r\ncontent-LENGTH: 5", 20, "Content-Length:", 15), 3);
}

// The three accepted forms are the RFC 1123, RFC 850 and asctime dates. Leading spaces and a
// lowercase month or zone are accepted. Every rejected text gives 0, including a missing "GMT", an
// unknown month, a wrong separator, a time before 1970 and a carriage return.
TEST(WebCodec, HttpDatesInTheirThreeForms)
{
    const int64_t t = 784111777;  // 1994-11-06 08:49:37 UTC
    EXPECT_EQ(tarvi_util_parse_http_time("Sun, 06 Nov 1994 08:49:37 GMT"), t);
    EXPECT_EQ(tarvi_util_parse_http_time("Sunday, 06-Nov-94 08:49:37 GMT"), t);
    EXPECT_EQ(tarvi_util_parse_http_time("Sun Nov  6 08:49:37 1994"), t);
    EXPECT_EQ(tarvi_util_parse_http_time("  Sun, 06 nov 1994 08:49:37 gmt"), t);
    for (const char* bad : {"Sun, 06 Nov 1994 08:49:37", "", "Sun,", "Sun, 06 Xyz 1994 08:49:37 GMT",
                            "Sun, 06 Nov 1994 08-49:37 GMT", "Thu, 01 Jan 1969 00:00:00 GMT", "Sun\r 06 Nov 1994"})
        EXPECT_EQ(tarvi_util_parse_http_time(bad), 0) << bad;
    char out[64];
    // The returned length of 29 excludes the NUL, so a room of exactly 29 fails with 0.
    EXPECT_EQ(tarvi_util_output_http_time(t, out, sizeof out), 29u);
    EXPECT_STREQ(out, "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(tarvi_util_output_http_time(t, out, 29), 0u) << "no room for the NUL";
}

// The text is in milliseconds. "12345.678" splits into 12 seconds and 345.678 ms, which is
// 345678000 ns.
TEST(WebCodec, JavaScriptTimes)
{
    // Both outputs start at 7 so that the "999" case can show they were left untouched.
    uint64_t s = 7, ns = 7;
    tarvi_util_split_jstime_to_seconds_nanoseconds("12345.678", &s, &ns);
    EXPECT_EQ(s, 12u);
    EXPECT_EQ(ns, 345678000u);
    tarvi_util_split_jstime_to_seconds_nanoseconds("1000", &s, &ns);
    EXPECT_EQ(s, 1u);
    EXPECT_EQ(ns, 0u);
    s = ns = 7;
    tarvi_util_split_jstime_to_seconds_nanoseconds("999", &s, &ns);
    EXPECT_EQ(s, 7u) << "no whole second: outputs unchanged";
    EXPECT_EQ(ns, 7u);
}

// Decoding returns 0 on success, -1 on bad input and -2 when the room is too small, and the room
// comes back as the byte count. A space is skipped, so "YW Jj" gives "abc". The rejected inputs
// are data after padding, a length that is not a multiple of four, excess padding, and 3 bytes
// into a room of 2.
TEST(WebCodec, Base64)
{
    uint8_t out[16];
    size_t room = sizeof out;
    const char* text = "YW Jj";
    ASSERT_EQ(tarvi_base64_decode(text, std::strlen(text), out, &room), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), room), "abc");
    room = sizeof out;
    ASSERT_EQ(tarvi_base64_decode("YQ==", 4, out, &room), 0);
    EXPECT_EQ(room, 1u);
    EXPECT_EQ(out[0], 'a');
    room = sizeof out;
    EXPECT_EQ(tarvi_base64_decode("YQ=a", 4, out, &room), -1);
    room = sizeof out;
    EXPECT_EQ(tarvi_base64_decode("YWJ", 3, out, &room), -1);
    room = sizeof out;
    EXPECT_EQ(tarvi_base64_decode("Y====", 5, out, &room), -1);
    room = 2;
    EXPECT_EQ(tarvi_base64_decode("YWJj", 4, out, &room), -2);

    char enc[8];
    // With a room of 4, encoding three bytes fails with -2 and reports 5 needed: four characters
    // plus the NUL. The retry with 5 succeeds and reports 4, the count without the NUL.
    size_t eroom = 4;
    EXPECT_EQ(tarvi_base64_encode(reinterpret_cast<const uint8_t*>("abc"), 3, enc, &eroom), -2);
    EXPECT_EQ(eroom, 5u);
    ASSERT_EQ(tarvi_base64_encode(reinterpret_cast<const uint8_t*>("abc"), 3, enc, &eroom), 0);
    EXPECT_STREQ(enc, "YWJj");
    EXPECT_EQ(eroom, 4u);
    eroom = sizeof enc;
    ASSERT_EQ(tarvi_base64_encode(reinterpret_cast<const uint8_t*>("ab"), 2, enc, &eroom), 0);
    EXPECT_STREQ(enc, "YWI=");
}

// A token read returns the offset where the token starts, not where it ends: "  {" gives 3, " -12"
// gives 1, and "NULL" in capitals gives 4. The number decode gives 5 characters read for "2.5e1,",
// with real set and 25 as the integer.
TEST(WebCodec, JsonReadingForForwardedAnswers)
{
    int type = -1;
    EXPECT_EQ(tarvi_util_json_decode_next_token("  {", &type), 3);
    EXPECT_EQ(type, TARVI_TOK_OBJECT_OPEN);
    EXPECT_EQ(tarvi_util_json_decode_next_token(" -12", &type), 1);
    EXPECT_EQ(type, TARVI_TOK_NUMBER);
    EXPECT_EQ(tarvi_util_json_decode_next_token("NULL", &type), 4);
    EXPECT_EQ(type, TARVI_TOK_NULL);
    EXPECT_EQ(tarvi_util_json_decode_next_token("", &type), 0);
    EXPECT_EQ(type, TARVI_TOK_END);
    long i = 0;
    double d = 0;
    int real = 0;
    EXPECT_EQ(tarvi_util_json_decode_number("2.5e1,", &i, &d, &real), 5);
    EXPECT_EQ(real, 1);
    EXPECT_EQ(i, 25);
    char out[16];
    size_t n = 0;
    // The string decode starts after the opening quote and returns the offset just past the
    // closing one, here 11. An unknown escape or a missing closing quote gives -1.
    EXPECT_EQ(tarvi_util_json_decode_string("a\\\"b\\u0041\"x", out, sizeof out, &n), 11);
    EXPECT_STREQ(out, "a\"bA");
    EXPECT_EQ(tarvi_util_json_decode_string("a\\qb\"", out, sizeof out, &n), -1);
    EXPECT_EQ(tarvi_util_json_decode_string("abc", out, sizeof out, &n), -1) << "no closing quote";
    // Starting inside an object, the quoted "}" is skipped and the nested "{1}" balances. The
    // result of 10 is just past the object's closing brace.
    EXPECT_EQ(tarvi_util_json_eat_object("\"}\":{1},2}rest"), 10);
    EXPECT_EQ(tarvi_util_json_eat_object("{"), -1);
}

// A generated key: full-size modulus, exponent 65537, and encryption with the public half then
// decryption with the private half gives the text back; only type-2 blocks decrypt.
class WebRsa : public ::testing::Test {
protected:
    // Each test gets a freshly generated 1024-bit key with exponent 65537, and TearDown releases
    // it.
    void SetUp() override
    {
        tarvi_options_initialize();
        ASSERT_EQ(tarvi_options_generate_temporary_rsa(1024, 65537), 0);
    }
    void TearDown() override { tarvi_options_free(); }

    // The private operation's input for a block we choose: the public operation on it.
    std::string CipherOf(const uint8_t* block)
    {
        // The whole 128-byte block goes through the raw exponentiation with no padding added, so
        // the test controls every byte the decrypter will see. The hex buffer holds 256 digits
        // plus the NUL.
        uint8_t out[128];
        size_t n = sizeof out;
        EXPECT_EQ(tarvi_rsa_exptmod(tarvi_global_options.rsa_key, 0, block, 128, out, &n), 0);
        char hex[257];
        tarvi_util_hex_encode(out, 128, hex);
        return hex;
    }
};

TEST_F(WebRsa, KeyShapeAndRoundTrip)
{
    const tarvi_options& o = tarvi_global_options;
    // A 128-byte modulus with its top bit set has the full 1024 bits. The exponent bytes 01 00 01,
    // read big-endian, are 65537.
    ASSERT_EQ(o.public_modulus_length, 128u);
    EXPECT_TRUE(o.public_modulus[0] & 0x80);
    ASSERT_EQ(o.public_exponent_length, 3u);
    EXPECT_EQ(o.public_exponent[0], 1);
    EXPECT_EQ(o.public_exponent[1], 0);
    EXPECT_EQ(o.public_exponent[2], 1);

    char hex[257];
    // Encryption returns 256 hex digits, and decryption returns the message length of 16. An
    // 8-byte output buffer cannot hold 256 digits, so that encryption returns -1.
    ASSERT_EQ(tarvi_auth_rsa_encrypt("session key 0123", o.rsa_key, hex, sizeof hex), 256);
    char text[64];
    EXPECT_EQ(tarvi_auth_rsa_decrypt(hex, text, sizeof text), 16);
    EXPECT_STREQ(text, "session key 0123");
    EXPECT_EQ(tarvi_auth_rsa_decrypt("zz", text, sizeof text), -1);
    EXPECT_EQ(tarvi_auth_rsa_decrypt("", text, sizeof text), -1);
    char small[8];
    EXPECT_EQ(tarvi_auth_rsa_encrypt("x", o.rsa_key, small, sizeof small), -1);
}

TEST_F(WebRsa, OnlyEncryptionBlocksDecrypt)
{
    char text[64];
    uint8_t block[128] {};
    // The block is built as 00, the type byte, 0x5A padding, a zero separator, then the message of
    // 'm' bytes. For a message of 10, the separator sits at byte 117 and the message fills bytes
    // 118 to 127.
    const auto fill = [&](uint8_t type, size_t message) {
        std::memset(block, 0x5A, sizeof block);
        block[0] = 0;
        block[1] = type;
        block[127 - message] = 0;
        std::memset(block + 128 - message, 'm', message);
    };
    fill(2, 10);
    EXPECT_EQ(tarvi_auth_rsa_decrypt(CipherOf(block).c_str(), text, sizeof text), 10);
    fill(1, 10);
    EXPECT_EQ(tarvi_auth_rsa_decrypt(CipherOf(block).c_str(), text, sizeof text), -1) << "a signature block";
    fill(3, 10);
    EXPECT_EQ(tarvi_auth_rsa_decrypt(CipherOf(block).c_str(), text, sizeof text), -1);
    // The message must be two bytes shorter than the room.
    fill(2, 62);
    EXPECT_EQ(tarvi_auth_rsa_decrypt(CipherOf(block).c_str(), text, 64), 62);
    fill(2, 63);
    EXPECT_EQ(tarvi_auth_rsa_decrypt(CipherOf(block).c_str(), text, 64), -1);
    std::memset(block, 0x5A, sizeof block);
    block[0] = 0;
    block[1] = 2;
    EXPECT_EQ(tarvi_auth_rsa_decrypt(CipherOf(block).c_str(), text, sizeof text), -1) << "no zero byte";
}

// Key generation refuses both 512 and 8192 bits. After options are initialized with no key
// generated, decryption fails with -1.
TEST(WebRsaKey, RefusedSizesAndNoKey)
{
    tarvi_options_initialize();
    TarviRsaKey* key = tarvi_rsa_alloc();
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(tarvi_rsa_make_key(key, 512, 65537), -1);
    EXPECT_EQ(tarvi_rsa_make_key(key, 8192, 65537), -1);
    tarvi_rsa_free(key);
    char text[16];
    EXPECT_EQ(tarvi_auth_rsa_decrypt("00", text, sizeof text), -1) << "no server key";
    tarvi_options_free();
}
