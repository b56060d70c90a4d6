// The inflater on any bytes, as raw DEFLATE data and as a gzip stream: it must stop cleanly at
// every malformed input, never reach outside its window, and never give more than its cap.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/inflate.h"

namespace {

class Bytes final : public InflateInput {
public:
    Bytes(const uint8_t* data, size_t size, size_t piece) : data_(data), size_(size), piece_(piece) {}
    size_t Read(std::span<uint8_t> buffer) override
    {
        // Pieces of varying size, so that every byte boundary of the input buffer is crossed.
        const size_t n = std::min({buffer.size(), size_ - at_, piece_});
        std::memcpy(buffer.data(), data_ + at_, n);
        at_ += n;
        return n;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t piece_;
    size_t at_ = 0;
};

class Count final : public InflateOutput {
public:
    explicit Count(uint64_t stop_at) : stop_at_(stop_at) {}
    bool Take(std::span<const uint8_t> bytes) override
    {
        if (bytes.empty() || bytes.size() > 32768)
            std::abort();
        total += bytes.size();
        return total < stop_at_;
    }
    uint64_t total = 0;

private:
    uint64_t stop_at_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte chooses the input pieces and whether the output stops early.
    const size_t piece = 1 + (data[0] & 0x3F) * 67;
    const uint64_t stop_at = (data[0] & 0x40) ? 40000 : UINT64_MAX;
    constexpr uint64_t kCap = 1 << 16;  // small, so that a run takes many inputs
    for (int gzip = 0; gzip < 2; ++gzip) {
        Bytes in(data + 1, size - 1, piece);
        Count out(stop_at);
        const InflateResult r = gzip ? Gunzip(in, out, kCap) : Inflate(in, out, kCap);
        if (out.total > kCap || (r == InflateResult::Capped && out.total != kCap))
            std::abort();
    }
    return 0;
}
