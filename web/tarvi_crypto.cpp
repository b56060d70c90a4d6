/*
 * Implements Base64 with a size query, streaming MD5 over a 64-byte block buffer, and RSA on
 * LibTomMath integers kept behind void pointers, used to make a key and to pad, encrypt and
 * decrypt short secrets as hex text. Each integer is a heap-allocated mp_int made by
 * tarvi_rsa_bn_init and released by tarvi_rsa_bn_clear. TarviRsaKey holds eight of them, and Work
 * holds up to five temporaries that are freed when it goes out of scope. MD5 needs init, any
 * number of process calls, then done. Decryption uses the key in the global options, while
 * encryption takes its key as an argument.
 */
#include "web/tarvi_crypto.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <tommath.h>

#include "net/nx_http.h"
#include "net/nx_md5.h"
#include "web/tarvi_options.h"
#include "web/tarvi_sys.h"
#include "web/tarvi_util.h"

// ---- Base64 --------------------------------------------------------------------------------

namespace {

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int B64Value(unsigned char c) { return NxHttpBase64Value(static_cast<char>(c)); }

}  // namespace

// Needs four characters for each started group of three bytes, plus the terminator: 5 bytes need
// (5+2)/3*4+1 = 9. When *room is smaller, *room receives the need and -2 is returned, so a caller
// can ask for the size first. On success *room is the text length without the terminator.
int tarvi_base64_encode(const uint8_t* bytes, size_t n, char* out, size_t* room)
{
    const size_t need = (n + 2) / 3 * 4 + 1;
    if (*room < need) {
        *room = need;
        return -2;
    }
    size_t o = 0;
    for (size_t i = 0; i < n; i += 3) {
        // A short final group is filled with zero bits, and positions past the input become '='.
        // For the single byte 0x41, v is 0x410000, giving 16 and 16, so the output is "QQ==".
        const uint32_t v = static_cast<uint32_t>(bytes[i]) << 16 | (i + 1 < n ? bytes[i + 1] << 8 : 0) |
                           (i + 2 < n ? bytes[i + 2] : 0);
        out[o++] = kB64[v >> 18 & 63];
        out[o++] = kB64[v >> 12 & 63];
        out[o++] = i + 1 < n ? kB64[v >> 6 & 63] : '=';
        out[o++] = i + 2 < n ? kB64[v & 63] : '=';
    }
    out[o] = 0;
    *room = o;
    return 0;
}

// Characters are collected in groups of four worth six bits each. A '=' counts as six zero bits,
// and once one is seen any later alphabet character is refused. A complete group yields 3, 2 or 1
// bytes by its pad count. Returns -2 when out would pass *room, -1 on a misplaced character or a
// partial group at the end, else 0 with *room set to the bytes written.
int tarvi_base64_decode(const char* text, size_t length, uint8_t* out, size_t* room)
{
    uint32_t group = 0;
    int filled = 0, pads = 0;
    size_t o = 0;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const int v = B64Value(c);
        if (c == '=') {
            if (++pads > 3)
                return -1;
            group <<= 6;
        } else if (v >= 0) {
            if (pads)
                return -1;
            group = group << 6 | static_cast<uint32_t>(v);
        } else {
            continue;  // white space, line breaks and anything else outside the alphabet
        }
        if (++filled == 4) {
            // Example: "QQ==" builds group 16, then 1040, then two pads shift it to 0x410000, so
            // one byte 0x41 is written.
            const size_t bytes = pads == 0 ? 3 : pads == 1 ? 2 : 1;
            if (o + bytes > *room)
                return -2;
            out[o++] = static_cast<uint8_t>(group >> 16);
            if (bytes > 1)
                out[o++] = static_cast<uint8_t>(group >> 8);
            if (bytes > 2)
                out[o++] = static_cast<uint8_t>(group);
            filled = 0;
            group = 0;
        }
    }
    if (filled)
        return -1;
    *room = o;
    return 0;
}

// ---- MD5 (RFC 1321) ------------------------------------------------------------------------

void tarvi_md5_compress(TarviMd5Context* c, const uint8_t block[64]) { _nx_md5_block(c->state, block); }

void tarvi_md5_init(TarviMd5Context* c)
{
    std::memset(c, 0, sizeof *c);
    c->state[0] = 0x67452301;
    c->state[1] = 0xefcdab89;
    c->state[2] = 0x98badcfe;
    c->state[3] = 0x10325476;
}

// Whole 64-byte blocks are compressed straight from the input while nothing is buffered; otherwise
// bytes fill c->block until it holds 64. bits keeps the message length in bits for the final
// padding. A zero or negative n changes nothing.
int tarvi_md5_process(TarviMd5Context* c, const uint8_t* bytes, long n)
{
    if (c->buffered > 64)
        return -1;
    while (n > 0) {
        if (c->buffered == 0 && n >= 64) {
            tarvi_md5_compress(c, bytes);
            c->bits += 512;
            bytes += 64;
            n -= 64;
            continue;
        }
        const long take = n < static_cast<long>(64 - c->buffered) ? n : static_cast<long>(64 - c->buffered);
        std::memcpy(c->block + c->buffered, bytes, static_cast<size_t>(take));
        c->buffered += static_cast<uint32_t>(take);
        bytes += take;
        n -= take;
        if (c->buffered == 64) {
            tarvi_md5_compress(c, c->block);
            c->bits += 512;
            c->buffered = 0;
        }
    }
    return 0;
}

// Appends 0x80, zeros and the 64-bit little-endian bit length, and takes an extra block when the
// marker leaves fewer than 8 bytes. For example, 56 buffered bytes become 57 with the marker, so
// that block is zero-filled and compressed, and a fresh block carries only the length. The digest
// is the state words in little-endian byte order, and the context is not reset afterwards.
int tarvi_md5_done(TarviMd5Context* c, uint8_t out[16])
{
    if (c->buffered >= 64)
        return -1;
    // The buffered bytes are counted before the marker is added, so only message bytes count: one
    // full block plus 3 bytes gives 512 + 24 = 536 bits.
    c->bits += 8ull * c->buffered;
    c->block[c->buffered++] = 0x80;
    if (c->buffered > 56) {
        std::memset(c->block + c->buffered, 0, 64 - c->buffered);
        tarvi_md5_compress(c, c->block);
        c->buffered = 0;
    }
    std::memset(c->block + c->buffered, 0, 56 - c->buffered);
    for (int i = 0; i < 8; ++i)
        c->block[56 + i] = static_cast<uint8_t>(c->bits >> (8 * i));
    tarvi_md5_compress(c, c->block);
    for (int i = 0; i < 16; ++i)
        out[i] = static_cast<uint8_t>(c->state[i / 4] >> (8 * (i % 4)));
    return 0;
}

// ---- RSA -----------------------------------------------------------------------------------

namespace {

mp_int* N(void* p) { return static_cast<mp_int*>(p); }
const mp_int* N(const void* p) { return static_cast<const mp_int*>(p); }

// Working integers released on every path.
struct Work {
    // Cells that Init never reached stay null, and tarvi_rsa_bn_clear returns at once on null, so
    // a partly failed Init is still released by the destructor.
    void* v[5] {};
    ~Work()
    {
        for (void* p : v)
            tarvi_rsa_bn_clear(p);
    }
    bool Init(int count)
    {
        for (int i = 0; i < count; ++i)
            if (tarvi_rsa_bn_init(&v[i]) != 0)
                return false;
        return true;
    }
};

}  // namespace

// *number is set to null first, so a failure leaves nothing to free. Returns -1 when the
// allocation fails and -2 when mp_init does.
int tarvi_rsa_bn_init(void** number)
{
    auto* m = static_cast<mp_int*>(std::malloc(sizeof(mp_int)));
    *number = nullptr;
    if (!m)
        return -1;
    if (mp_init(m) != MP_OKAY) {
        std::free(m);
        return -2;
    }
    *number = m;
    return 0;
}

void tarvi_rsa_bn_clear(void* number)
{
    if (!number)
        return;
    mp_clear(N(number));
    std::free(number);
}

int tarvi_rsa_bn_read(void* number, const uint8_t* bytes, size_t n)
{
    return mp_from_ubin(N(number), bytes, n) == MP_OKAY ? 0 : -1;
}

int tarvi_rsa_bn_write(const void* number, uint8_t* out)
{
    size_t written = 0;
    // Writes exactly mp_ubin_size bytes, big-endian with no leading zero bytes, so out must have
    // that much room.
    return mp_to_ubin(N(number), out, mp_ubin_size(N(number)), &written) == MP_OKAY ? 0 : -1;
}

size_t tarvi_rsa_bn_size(const void* number) { return mp_ubin_size(N(number)); }

TarviRsaKey* tarvi_rsa_alloc()
{
    // calloc leaves every cell null, so when an init fails, tarvi_rsa_free clears only the cells
    // already made.
    auto* key = static_cast<TarviRsaKey*>(std::calloc(1, sizeof(TarviRsaKey)));
    if (!key)
        return nullptr;
    for (void** cell : {&key->e, &key->d, &key->n, &key->p, &key->q, &key->qP, &key->dP, &key->dQ})
        if (tarvi_rsa_bn_init(cell) != 0) {
            tarvi_rsa_free(key);
            return nullptr;
        }
    return key;
}

void tarvi_rsa_free(TarviRsaKey* key)
{
    if (!key)
        return;
    for (void* cell : {key->e, key->d, key->n, key->p, key->q, key->qP, key->dP, key->dQ})
        tarvi_rsa_bn_clear(cell);
    std::free(key);
}

int tarvi_rsa_bn_rand_prime(void* prime, int bits, uint32_t exponent, uint8_t* scratch, void* work1, void* work2)
{
    // bits / 8 random bytes are drawn for each candidate, so scratch must hold that many.
    const size_t bytes = static_cast<size_t>(bits) / 8;
    for (;;) {
        if (tarvi_sys_get_random_data(scratch, bytes, 0, 0) != 0)
            return -1;
        // The two highest bits make the product of two such primes the full key size.
        scratch[0] |= 0xC0;
        // Setting the lowest bit makes every candidate odd.
        scratch[bytes - 1] |= 1;
        if (tarvi_rsa_bn_read(prime, scratch, bytes) != 0)
            return -2;
        mp_bool is_prime = MP_NO;
        if (mp_prime_is_prime(N(prime), 8, &is_prime) != MP_OKAY)
            return -3;
        if (is_prime != MP_YES)
            continue;
        // A probable prime is kept only when gcd(p - 1, e) is 1, so that e has an inverse modulo
        // lambda in tarvi_rsa_make_key. Otherwise a new candidate is drawn.
        mp_set_u32(N(work2), exponent);
        if (mp_sub_d(N(prime), 1, N(work1)) != MP_OKAY)
            return -4;
        if (mp_gcd(N(work1), N(work2), N(work1)) != MP_OKAY)
            return -5;
        if (mp_cmp_d(N(work1), 1) == MP_EQ)
            return 0;
    }
}

int tarvi_rsa_make_key(TarviRsaKey* key, int bits, uint32_t exponent)
{
    if (bits < 1024 || bits > 4096)
        return -1;
    // scratch has bits / 2 bytes, more than the bits / 16 bytes each prime draws.
    std::unique_ptr<uint8_t, decltype(&std::free)> scratch(static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(bits) / 2)), &std::free);
    Work w;
    if (!scratch || !w.Init(5))
        return -2;
    void *p = w.v[0], *q = w.v[1], *lambda = w.v[2], *t1 = w.v[3], *t2 = w.v[4];
    // Primes of bits / 16 bytes each: two 512-bit primes for a 1024-bit key.
    if (tarvi_rsa_bn_rand_prime(p, bits / 2, exponent, scratch.get(), t1, t2) != 0 ||
        tarvi_rsa_bn_rand_prime(q, bits / 2, exponent, scratch.get(), t1, t2) != 0)
        return -3;
    // lambda = lcm(p - 1, q - 1), and d is computed as the inverse of e modulo lambda. t1 and t2
    // still hold p - 1 and q - 1 afterwards, which the next step uses for dP and dQ.
    if (mp_sub_d(N(p), 1, N(t1)) != MP_OKAY || mp_sub_d(N(q), 1, N(t2)) != MP_OKAY ||
        mp_lcm(N(t1), N(t2), N(lambda)) != MP_OKAY)
        return -3;
    mp_set_u32(N(key->e), exponent);
    if (mp_invmod(N(key->e), N(lambda), N(key->d)) != MP_OKAY || mp_mul(N(p), N(q), N(key->n)) != MP_OKAY ||
        mp_mod(N(key->d), N(t1), N(key->dP)) != MP_OKAY || mp_mod(N(key->d), N(t2), N(key->dQ)) != MP_OKAY ||
        mp_invmod(N(q), N(p), N(key->qP)) != MP_OKAY || mp_copy(N(p), N(key->p)) != MP_OKAY ||
        mp_copy(N(q), N(key->q)) != MP_OKAY)
        return -3;
    // The random bytes of the last prime are cleared before scratch is freed.
    std::memset(scratch.get(), 0, static_cast<size_t>(bits) / 2);
    return 0;
}

int tarvi_rsa_exptmod(const TarviRsaKey* key, int is_private, const uint8_t* input, size_t input_length,
                      uint8_t* out, size_t* out_length)
{
    if (!key || !out || !out_length)
        return -1;
    Work w;
    if (!w.Init(4))
        return -1;
    void *x = w.v[0], *y = w.v[1], *m1 = w.v[2], *m2 = w.v[3];
    // The input is read big-endian, and a value greater than n is refused.
    if (tarvi_rsa_bn_read(x, input, input_length) != 0 || mp_cmp(N(x), N(key->n)) == MP_GT)
        return -1;
    if (!is_private) {
        if (mp_exptmod(N(x), N(key->e), N(key->n), N(y)) != MP_OKAY)
            return -1;
    } else {
        // Chinese remainder theorem: y = m2 + q * ((m1 - m2) * qP mod p).
        if (mp_exptmod(N(x), N(key->dP), N(key->p), N(m1)) != MP_OKAY ||
            mp_exptmod(N(x), N(key->dQ), N(key->q), N(m2)) != MP_OKAY || mp_sub(N(m1), N(m2), N(y)) != MP_OKAY ||
            mp_mulmod(N(y), N(key->qP), N(key->p), N(m1)) != MP_OKAY || mp_mul(N(m1), N(key->q), N(y)) != MP_OKAY ||
            mp_add(N(y), N(m2), N(y)) != MP_OKAY)
            return -1;
    }
    // The result is written left-padded with zeros to k bytes, the size of n, so every output has
    // the key's length. When *out_length is smaller, it receives k and -1 is returned.
    const size_t k = tarvi_rsa_bn_size(key->n);
    if (*out_length < k) {
        *out_length = k;
        return -1;
    }
    const size_t size = tarvi_rsa_bn_size(y);
    if (size > k)
        return -1;
    std::memset(out, 0, k);
    if (size && tarvi_rsa_bn_write(y, out + (k - size)) != 0)
        return -1;
    *out_length = k;
    return 0;
}

void tarvi_md5_parts(std::initializer_list<std::string_view> parts, uint8_t out[16])
{
    TarviMd5Context m;
    tarvi_md5_init(&m);
    for (std::string_view p : parts)
        tarvi_md5_process(&m, reinterpret_cast<const uint8_t*>(p.data()), static_cast<long>(p.size()));
    tarvi_md5_done(&m, out);
}

// The hex text is decoded into the first k bytes of a 4k area and decrypted with the private key
// into the next k bytes. The message is whatever follows the first zero byte after the two-byte
// header. Returns the message length with out terminated, or -1. On the path that reaches the end,
// the area is zeroed before it is freed.
long tarvi_auth_rsa_decrypt(const char* hex, char* out, size_t room)
{
    const TarviRsaKey* key = tarvi_global_options.rsa_key;
    if (!key || !hex || !out || mp_iszero(N(key->n)))
        return -1;
    const size_t k = tarvi_rsa_bn_size(key->n);
    std::unique_ptr<uint8_t, decltype(&std::free)> area(static_cast<uint8_t*>(std::calloc(4, k)), &std::free);
    if (!area)
        return -1;
    uint8_t* cipher = area.get();
    uint8_t* block = area.get() + k;
    size_t n = 0;
    if (tarvi_util_hex_decode(hex, -1, cipher, k, &n) != 0 || n == 0)
        return -1;
    size_t block_length = k;
    if (tarvi_rsa_exptmod(key, 1, cipher, n, block, &block_length) != 0 || block_length != k)
        return -1;
    // Encryption blocks only (type 2): a signature block (type 1) is no message for us.
    if (block[0] != 0 || block[1] != 2)
        return -1;
    size_t zero = 2;
    while (zero < k && block[zero] != 0)
        ++zero;
    if (zero >= k)
        return -1;
    // Example: with k = 128 and the separator at byte 100, 128 - 1 - 100 = 27 message bytes
    // remain.
    const size_t length = k - 1 - zero;
    long result = -1;
    if (length + 2 <= room) {
        std::memcpy(out, block + zero + 1, length);
        out[length] = 0;
        result = static_cast<long>(length);
    }
    std::memset(area.get(), 0, 4 * k);
    return result;
}

// Builds a k-byte block of 0, 2, k - length - 3 random bytes, a zero separator and the text. It
// then encrypts the block with the public exponent and writes 2k hex digits. length may be at most
// k - 16, which leaves at least 13 random bytes, and out must hold 2k + 1.
long tarvi_auth_rsa_encrypt(const char* text, const TarviRsaKey* key, char* out, size_t room)
{
    if (!text || !key || !out)
        return -1;
    const size_t k = tarvi_rsa_bn_size(key->n);
    const size_t length = std::strlen(text);
    if (k < 16 || length > k - 16 || room < 2 * k + 1)
        return -1;
    std::unique_ptr<uint8_t, decltype(&std::free)> area(static_cast<uint8_t*>(std::calloc(2, k)), &std::free);
    if (!area)
        return -1;
    uint8_t* block = area.get();
    uint8_t* result = area.get() + k;
    block[0] = 0;
    block[1] = 2;
    if (tarvi_sys_get_random_data(block + 2, k - length - 3, 0, 1) != 0)
        return -1;
    // Example: with k = 128 and a 10-character text, the separator goes at byte 117 and the text
    // fills bytes 118 through 127.
    block[k - length - 1] = 0;
    std::memcpy(block + k - length, text, length);
    size_t result_length = k;
    if (tarvi_rsa_exptmod(key, 0, block, k, result, &result_length) != 0)
        return -1;
    tarvi_util_hex_encode(result, k, out);
    return static_cast<long>(2 * k);
}
