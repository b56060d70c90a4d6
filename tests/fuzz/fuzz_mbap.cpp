// The shared Modbus/TCP framing: an arbitrary stream cut by a reader that holds whatever arrived
// (in arrivals of sizes drawn from the input) and by one that reads no more than the cut wants.
// Every frame taken is whole and within its rule's lengths; under a rule that skips what it
// refuses, both readers take the same frames, whatever the arrivals: a frame never depends on how
// its bytes came.
// Input: one byte choosing the rule (bits 0-1) and the arrival sizes (bits 2-7), then the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/modbus_mbap.h"
#include "core/util.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_mbap: %s\n", what);
        std::abort();
    }
}

void Taken(const mb::Framing& rule, const uint8_t* f, uint32_t n, std::vector<Bytes>& frames)
{
    Check(n >= mb::MBAP_HEAD && n == mb::MBAP_HEAD + GetBe16(f + 4), "a frame is its head's length");
    Check(GetBe16(f + 4) >= rule.min_length && GetBe16(f + 4) <= rule.max_length, "a frame within the rule");
    Check(!rule.protocol_zero || GetBe16(f + 2) == 0, "a frame of the Modbus protocol");
    frames.emplace_back(f, f + n);
}

std::vector<Bytes> Holding(const mb::Framing& rule, const uint8_t* data, size_t size, unsigned sizes)
{
    std::vector<Bytes> frames;
    Bytes held;
    uint16_t skip = 0;
    size_t at = 0;
    for (unsigned k = 0; at < size; ++k) {
        const size_t n = std::min(size - at, size_t {1} + ((sizes >> (k % 6)) & 1 ? 1500 : k % 13));
        held.insert(held.end(), data + at, data + at + n);
        at += n;
        for (;;) {
            const mb::Cut c = mb::MbapCut(rule, skip, held);
            Check(c.drop + c.frame <= held.size(), "the cut stays inside what is held");
            held.erase(held.begin(), held.begin() + static_cast<long>(c.drop));
            if (!c.frame) {
                Check(c.want > 0, "a cut without a frame wants more");
                break;
            }
            Taken(rule, held.data(), c.frame, frames);
            held.erase(held.begin(), held.begin() + c.frame);
        }
    }
    return frames;
}

std::vector<Bytes> Exact(const mb::Framing& rule, const uint8_t* data, size_t size)
{
    std::vector<Bytes> frames;
    Bytes buffer;
    uint16_t skip = 0;
    size_t at = 0;
    for (;;) {
        const mb::Cut c = mb::MbapCut(rule, skip, buffer);
        Check(c.drop + c.frame <= buffer.size(), "the cut stays inside what is read");
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(c.drop));
        if (c.frame) {
            Taken(rule, buffer.data(), c.frame, frames);
            buffer.erase(buffer.begin(), buffer.begin() + c.frame);
            continue;
        }
        const size_t n = std::min<size_t>({c.want, 1036, size - at});
        if (n == 0)
            return frames;
        buffer.insert(buffer.end(), data + at, data + at + n);
        at += n;
        Check(buffer.size() <= std::max<size_t>(1036, mb::MBAP_HEAD + rule.max_length), "reads stay in the buffer");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static constexpr mb::Framing rules[] = {mb::ETHERNET_SERVER_FRAMING, mb::TOOL_SERVER_FRAMING,
                                            mb::SERVER_BLOCK_FRAMING, mb::CLIENT_FRAMING};
    const mb::Framing& rule = rules[data[0] & 3];
    const std::vector<Bytes> held = Holding(rule, data + 1, size - 1, data[0] >> 2);
    const std::vector<Bytes> exact = Exact(rule, data + 1, size - 1);
    if (rule.refuse == mb::Refuse::Skip)
        Check(held == exact, "a rule that skips takes the same frames however the bytes arrive");
    return 0;
}
