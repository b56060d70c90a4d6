// Web HMI server: Base64, MD5 and the RSA key with which browsers send secrets encrypted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

int tarvi_base64_encode(const uint8_t* bytes, size_t n, char* out, size_t* room);
int tarvi_base64_decode(const char* text, size_t length, uint8_t* out, size_t* room);

struct TarviMd5Context {
    uint64_t bits;
    uint32_t state[4];
    uint32_t buffered;
    uint8_t block[64];
};
void tarvi_md5_init(TarviMd5Context* context);
int tarvi_md5_process(TarviMd5Context* context, const uint8_t* bytes, long n);
int tarvi_md5_done(TarviMd5Context* context, uint8_t out[16]);
void tarvi_md5_compress(TarviMd5Context* context, const uint8_t block[64]);
// MD5 over the texts one after the other.
void tarvi_md5_parts(std::initializer_list<std::string_view> parts, uint8_t out[16]);

// The eight numbers of a key, each a LibTomMath integer in a cell of its own.
struct TarviRsaKey {
    void* e;
    void* d;
    void* n;
    void* p;
    void* q;
    void* qP;  // q^-1 mod p
    void* dP;  // d mod (p-1)
    void* dQ;  // d mod (q-1)
};

TarviRsaKey* tarvi_rsa_alloc();
void tarvi_rsa_free(TarviRsaKey* key);
int tarvi_rsa_bn_init(void** number);
void tarvi_rsa_bn_clear(void* number);
int tarvi_rsa_bn_read(void* number, const uint8_t* bytes, size_t n);
int tarvi_rsa_bn_write(const void* number, uint8_t* out);
size_t tarvi_rsa_bn_size(const void* number);
int tarvi_rsa_make_key(TarviRsaKey* key, int bits, uint32_t exponent);
int tarvi_rsa_bn_rand_prime(void* prime, int bits, uint32_t exponent, uint8_t* scratch, void* work1, void* work2);
int tarvi_rsa_exptmod(const TarviRsaKey* key, int is_private, const uint8_t* input, size_t input_length,
                      uint8_t* out, size_t* out_length);
long tarvi_auth_rsa_decrypt(const char* hex, char* out, size_t room);
long tarvi_auth_rsa_encrypt(const char* text, const TarviRsaKey* key, char* out, size_t room);
