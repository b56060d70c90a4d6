/*
 * Cuts an MBAP byte stream into frames one step at a time. A reader calls MbapCut on the bytes it
 * holds, acts on the drop, frame and want it gets back, and passes the same skip counter on every
 * call, because a refused frame's unread remainder is carried in it between calls. MbapBody then
 * gives a taken frame's unit id and PDU, and PutMbapHead writes an answer's head.
 */
#include "core/modbus_mbap.h"

#include <algorithm>

#include "core/util.h"

namespace mb {

namespace {
// Transaction and protocol id: enough to tell a head that cannot be one.
constexpr uint32_t ID_BYTES = 4;
}  // namespace

Cut MbapCut(const Framing& rule, uint16_t& skip, std::span<const uint8_t> held)
{
    Cut c {};
    // Each pass either returns or advances c.drop, so rest shrinks until a return.
    for (;;) {
        const std::span<const uint8_t> rest = held.subspan(c.drop);
        if (skip) {
            const uint32_t n = std::min<uint32_t>(skip, static_cast<uint32_t>(rest.size()));
            skip = static_cast<uint16_t>(skip - n);
            c.drop += n;
            if (skip) {
                c.want = skip;
                return c;
            }
            continue;
        }
        if (rule.protocol_zero && rest.size() >= ID_BYTES && GetBe16(&rest[2]) != 0) {
            c.drop += ID_BYTES;
            continue;
        }
        if (rest.size() < MBAP_HEAD) {
            c.want = MBAP_HEAD - static_cast<uint32_t>(rest.size());
            return c;
        }
        const uint32_t length = GetBe16(&rest[4]);
        const uint32_t total = MBAP_HEAD + length;
        const bool over = length > rule.max_length;
        if (!over && rest.size() < total) {
            c.want = total - static_cast<uint32_t>(rest.size());
            return c;
        }
        if (!over && length >= rule.min_length) {
            c.frame = total;
            return c;
        }
        if (rule.refuse == Refuse::Drop) {
            c.drop = static_cast<uint32_t>(held.size());
            c.want = MBAP_HEAD;
            return c;
        }
        // What of the refused frame is not held yet is at most its length: it fits the count.
        const uint32_t n = std::min<uint32_t>(total, static_cast<uint32_t>(rest.size()));
        c.drop += n;
        // Example: length 300 against a largest of 256 with 10 bytes held gives total 306, all 10
        // dropped and skip 296; the next pass finds rest empty and returns want 296.
        skip = static_cast<uint16_t>(total - n);
    }
}

std::span<const uint8_t> MbapBody(std::span<const uint8_t> frame)
{
    if (frame.size() < MBAP_HEAD)
        return {};
    const std::span<const uint8_t> body = frame.subspan(MBAP_HEAD);
    // A head declaring more than arrived is clipped to the bytes present.
    return body.first(std::min<size_t>(GetBe16(&frame[4]), body.size()));
}

void PutMbapHead(uint8_t* out, uint16_t transaction, uint16_t length)
{
    PutBe16(out, transaction);
    PutBe16(out + 2, 0);
    PutBe16(out + 4, length);
}

}  // namespace mb
