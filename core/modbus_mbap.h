// Modbus/TCP framing, shared by every reader of an MBAP byte stream: the Ethernet server, the IEC
// runtime's tool server and its Modbus server blocks, its Modbus client and its master block.
// A stream is cut into frames by the length in each head; what the readers differ in (the largest
// frame each takes, what becomes of a frame it does not take, whether the protocol id counts) is
// one row of the rule table below.
#pragma once

#include <cstdint>
#include <span>

namespace mb {

// The head: transaction id, protocol id, then the length of what follows it (unit id and PDU).
constexpr uint32_t MBAP_HEAD = 6;

// What becomes of a frame a reader does not take: one whose length is above its largest, or
// one too short to be a request or an answer.
enum class Refuse : uint8_t {
    // The bytes its head announced are read and thrown away: nothing inside them is ever taken
    // for a frame of its own, and the frame after it is read as its sender meant it.
    Skip,
    // It goes with every byte held beside it, and the next bytes that arrive start a head: the
    // peer is taken to have lost its framing.
    Drop,
};

struct Framing {
    uint16_t max_length;  // the largest length field taken
    uint16_t min_length;  // a shorter frame is read whole, then refused
    bool protocol_zero;   // a head whose protocol id is not 0 is no head: its first 4 bytes go
    Refuse refuse;
};

// The readers. Where a row differs from another, the reader's own definition differs.
// Ethernet server: up to its 1,540-byte request buffer; a frame it cannot take (longer than that,
// or without a function code) is skipped to the end its head announced, as the IEC servers skip
// theirs, so no request hidden in its bytes runs; the protocol id plays no part.
constexpr Framing ETHERNET_SERVER_FRAMING {1540 - MBAP_HEAD, 2, false, Refuse::Skip};
// IEC tool server: lengths 1 to 256; a head with protocol id 0 is what tells a Modbus frame from
// a tool frame, anything else that is no tool frame loses its 4 head bytes.
constexpr Framing TOOL_SERVER_FRAMING {256, 1, true, Refuse::Skip};
// IEC server blocks (Modbus/TCP alone): every frame is Modbus, whatever its first bytes.
constexpr Framing SERVER_BLOCK_FRAMING {256, 1, false, Refuse::Skip};
// IEC client and master block, reading answers: a head announcing more than 256 bytes is read
// again from the next bytes.
constexpr Framing CLIENT_FRAMING {256, 2, false, Refuse::Drop};

// One step of cutting a stream. `held` are the bytes received and not taken yet, from where the
// last frame ended; `skip` (the reader's, 0 at the start of its stream) counts bytes of a refused
// frame still to come. First `drop` bytes of held are thrown away; then, when `frame` is not 0, a
// whole frame of that many bytes starts held's rest. Otherwise `want` bytes more are needed before
// a cut can tell more (a reader may read fewer, never more without holding them).
struct Cut {
    uint32_t drop;
    uint32_t frame;
    uint32_t want;
};
Cut MbapCut(const Framing& rule, uint16_t& skip, std::span<const uint8_t> held);

// The unit id and PDU of a whole frame: as long as its head declares, no longer than what came.
std::span<const uint8_t> MbapBody(std::span<const uint8_t> frame);

// The head of a frame whose unit id and PDU are `length` bytes, protocol id 0.
void PutMbapHead(uint8_t* out, uint16_t transaction, uint16_t length);

}  // namespace mb
