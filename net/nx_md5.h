// MD5 message digest (RFC 1321), as Digest authentication of the HTTP server needs it.
#pragma once

#include <cstddef>
#include <cstdint>

struct NX_MD5 {
    uint32_t nx_md5_states[4];
    uint32_t nx_md5_bit_count[2];
    uint8_t nx_md5_buffer[64];
};

unsigned _nx_md5_initialize(NX_MD5* context);
// The block function: one 64-byte block into the four state words (the web HMI server's MD5
// runs on it too).
void _nx_md5_block(uint32_t state[4], const uint8_t block[64]);
unsigned _nx_md5_update(NX_MD5* context, const uint8_t* data, size_t length);
unsigned _nx_md5_digest_calculate(NX_MD5* context, uint8_t digest[16]);
