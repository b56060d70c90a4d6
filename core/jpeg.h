// Baseline JPEG encoder (JFIF, 4:4:4, fixed quality) of 16-bit RGB frames into a caller's buffer.
// Not re-entrant: the write position and the bit accumulator are static.
#pragma once

#include <cstdint>

constexpr int JPEG_RGB565 = 1;  // any other format value: RGB555

// Encodes a frame whose width and height are multiples of 8 into output, which holds capacity
// bytes: the number of bytes written, or 0 when the frame is not whole blocks or the image does
// not fit (nothing past capacity is ever written).
uint32_t JpegCompress(uint8_t* output, uint32_t capacity, const uint16_t* pixels, uint32_t width, uint32_t height,
                      int format);

// Appends a comment segment after what the last JpegCompress wrote: false when it does not fit
// (the text is then not written).
bool write_comment(const char* text);
