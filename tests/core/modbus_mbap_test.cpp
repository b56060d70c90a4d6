// The shared Modbus/TCP framing: a stream cut into frames by two kinds of reader, one that holds
// whatever arrived (the Ethernet server) and one that never reads past what the cut asks for (the
// IEC runtime's readers), under each reader's rule: split and joined heads, the largest frame
// and one byte more, frames that announce more than is there, zero lengths, protocol ids, and
// refused frames whose announced bytes hide another frame.
#include "core/modbus_mbap.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Head(uint16_t tid, uint16_t length, uint16_t protocol = 0)
{
    return {uint8_t(tid >> 8), uint8_t(tid), uint8_t(protocol >> 8), uint8_t(protocol), uint8_t(length >> 8),
            uint8_t(length)};
}

// A frame of `length` bytes after its head: unit 1, function 3, then filler.
Bytes Frame(uint16_t tid, uint16_t length, uint16_t protocol = 0)
{
    Bytes f = Head(tid, length, protocol);
    for (uint32_t k = 0; k < length; ++k)
        f.push_back(k == 0 ? 1 : k == 1 ? 3 : uint8_t(0x30 + k % 64));
    return f;
}

// A write of one register: what a refused frame may hide.
Bytes Hidden(uint16_t tid) { return {uint8_t(tid >> 8), uint8_t(tid), 0, 0, 0, 6, 1, 6, 0, 0, 0x66, 0x66}; }

// A head of the given length followed by `body` and filler up to that length (as much as fits).
Bytes Refused(uint16_t tid, uint16_t length, const Bytes& body)
{
    Bytes f = Head(tid, length);
    f.insert(f.end(), body.begin(), body.end());
    f.resize(6 + length, 0xEE);
    return f;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::vector<uint16_t> Tids(const std::vector<Bytes>& frames)
{
    std::vector<uint16_t> t;
    for (const Bytes& f : frames)
        t.push_back(uint16_t(f[0] << 8 | f[1]));
    return t;
}

// The frames a reader that holds everything that arrived takes, arrival by arrival.
std::vector<Bytes> Holding(const mb::Framing& rule, const std::vector<Bytes>& arrivals, uint16_t& skip)
{
    std::vector<Bytes> frames;
    Bytes held;
    for (const Bytes& a : arrivals) {
        held.insert(held.end(), a.begin(), a.end());
        for (;;) {
            const mb::Cut c = mb::MbapCut(rule, skip, held);
            EXPECT_LE(c.drop + c.frame, held.size());
            held.erase(held.begin(), held.begin() + c.drop);
            if (!c.frame) {
                EXPECT_GT(c.want, 0u);
                break;
            }
            frames.emplace_back(held.begin(), held.begin() + c.frame);
            held.erase(held.begin(), held.begin() + c.frame);
        }
    }
    return frames;
}

// The frames a reader takes that reads at most what the cut wants (and at most `room` bytes at
// once) from what has arrived so far: its buffer never holds more than a frame or one read.
std::vector<Bytes> Exact(const mb::Framing& rule, const std::vector<Bytes>& arrivals, uint16_t& skip, size_t room)
{
    std::vector<Bytes> frames;
    Bytes waiting;
    Bytes buffer;
    const size_t largest = mb::MBAP_HEAD + rule.max_length;
    for (const Bytes& a : arrivals) {
        waiting.insert(waiting.end(), a.begin(), a.end());
        for (;;) {
            const mb::Cut c = mb::MbapCut(rule, skip, buffer);
            buffer.erase(buffer.begin(), buffer.begin() + c.drop);
            if (c.frame) {
                frames.emplace_back(buffer.begin(), buffer.begin() + c.frame);
                buffer.erase(buffer.begin(), buffer.begin() + c.frame);
                continue;
            }
            const size_t n = std::min({size_t {c.want}, room, waiting.size()});
            if (n == 0)
                break;
            buffer.insert(buffer.end(), waiting.begin(), waiting.begin() + static_cast<long>(n));
            waiting.erase(waiting.begin(), waiting.begin() + static_cast<long>(n));
            EXPECT_LE(buffer.size(), std::max(largest, room));
        }
    }
    return frames;
}

// The stream cut into arrivals of the given sizes (the last takes the rest).
std::vector<Bytes> Arrivals(const Bytes& stream, std::initializer_list<size_t> sizes)
{
    std::vector<Bytes> out;
    size_t at = 0;
    for (size_t n : sizes) {
        n = std::min(n, stream.size() - at);
        out.emplace_back(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n));
        at += n;
    }
    if (at < stream.size())
        out.emplace_back(stream.begin() + static_cast<long>(at), stream.end());
    return out;
}

std::vector<Bytes> Every(const Bytes& stream, size_t size)
{
    std::vector<Bytes> out;
    for (size_t at = 0; at < stream.size(); at += size)
        out.emplace_back(stream.begin() + static_cast<long>(at),
                         stream.begin() + static_cast<long>(std::min(stream.size(), at + size)));
    return out;
}

// Which reader a rule belongs to: the Ethernet server holds what arrived, the IEC runtime's
// readers read no further than the cut wants. A rule that skips must cut the same either way.
enum class Reader { Holding, Exact, Both };

struct Case {
    std::string name;
    mb::Framing rule;
    Reader reader;
    std::vector<Bytes> arrivals;
    std::vector<uint16_t> taken;  // transaction ids of the frames taken
    uint16_t skip_left = 0;       // bytes still to skip at the end
};

std::vector<Case> Cases()
{
    const mb::Framing block = mb::SERVER_BLOCK_FRAMING, tool = mb::TOOL_SERVER_FRAMING,
                      ethernet = mb::ETHERNET_SERVER_FRAMING, client = mb::CLIENT_FRAMING;
    const Reader both = Reader::Both, holding = Reader::Holding, exact = Reader::Exact;
    const Bytes three = Cat({Frame(1, 6), Frame(2, 6), Frame(3, 1)});
    // Function 16 with 127 registers (7 + 254 bytes after the head), a write of its own inside
    // where a reader that lost the frame's end would find a head.
    Bytes big = Cat({Head(9, 261), {1, 16, 0, 0, 0, 127, 254}});
    big.resize(6 + 7 + 126, 0);
    big = Cat({big, Hidden(66)});
    big.resize(6 + 261, 0);
    const Bytes huge = Refused(9, 0xFFFF, Cat({Hidden(66), Hidden(67)}));
    return {
        {"several frames in one read", block, both, {three}, {1, 2, 3}},
        {"heads and bodies split anywhere", block, both, Arrivals(three, {1, 2, 3, 5, 1, 1, 4}), {1, 2, 3}},
        {"a byte at a time", tool, both, Every(three, 1), {1, 2, 3}},
        {"the largest frame and the next", block, both, {Cat({Frame(1, 256), Frame(2, 2)})}, {1, 2}},
        {"the Ethernet server's largest", ethernet, holding, Every(Cat({Frame(1, 1534), Frame(2, 2)}), 1500), {1, 2}},
        {"one byte over is skipped to its end", block, both, {Cat({Refused(1, 257, Hidden(66)), Frame(2, 6)})}, {2}},
        {"function 16 with 127 registers hides a write", block, both, Arrivals(Cat({big, Frame(2, 6)}), {6, 7, 100}),
         {2}},
        {"the tool server skips it too", tool, both, Every(Cat({big, Frame(2, 6)}), 4), {2}},
        {"65,535 announced bytes are all skipped", block, both, Every(Cat({huge, Frame(2, 6)}), 1500), {2}},
        {"what has not come yet is still skipped", block, both, {Bytes(huge.begin(), huge.begin() + 1000)}, {},
         65541 - 1000},
        {"announced more than came: no frame yet", block, both, {Cat({Frame(1, 6), Head(2, 10), {1, 3, 0}})}, {1}},
        {"over-announced: the next frame's bytes are its own", block, both, {Head(1, 10), Frame(2, 4), Frame(3, 6)},
         {1, 3}},
        {"length 0 is dropped after its head", tool, both, {Cat({Head(1, 0), Frame(2, 6)})}, {2}},
        {"length 1 of an IEC server is a frame", block, both, {Cat({Frame(1, 1), Frame(2, 6)})}, {1, 2}},
        {"any protocol id is Modbus for a server block", block, both, {Cat({Frame(1, 6, 0x5435), Frame(2, 6)})},
         {1, 2}},
        {"the tool server drops 4 bytes of a head of another protocol", tool, both, {Cat({{9, 9, 1, 2}, Frame(2, 6)})},
         {2}},
        {"the Ethernet server ignores the protocol id", ethernet, holding, {Frame(1, 6, 0x1234)}, {1}},
        {"the Ethernet server skips frames without a function code and takes what came beside them", ethernet,
         both, {Cat({Head(1, 0), Frame(2, 6), Frame(3, 1), Frame(4, 6)}), Frame(5, 6)}, {2, 4, 5}},
        {"the Ethernet server skips a frame one byte over what it holds", ethernet, both,
         {Refused(1, 1535, Hidden(66)), Frame(2, 6)}, {2}},
        {"the Ethernet server skips a frame it cannot hold to its end, past the write at byte 1500", ethernet, both,
         Arrivals(Cat({Refused(1, 2000, Cat({Bytes(1494, 0xEE), Hidden(66)})), Frame(2, 6)}), {1500}), {2}},
        {"a client drops an answer without a function code after its bytes", client, exact,
         {Cat({Frame(1, 1), Frame(2, 6)})}, {2}},
        {"a client reads a head again after one too long", client, exact, {Head(1, 1000), Frame(2, 6)}, {2}},
    };
}

TEST(MbapFraming, EachReaderCutsTheStreamByItsRule)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        if (c.reader != Reader::Exact) {
            uint16_t skip = 0;
            EXPECT_EQ(Tids(Holding(c.rule, c.arrivals, skip)), c.taken);
            EXPECT_EQ(skip, c.skip_left);
        }
        if (c.reader == Reader::Holding)
            continue;
        // As much as a question buffer takes at once, and a few bytes at a time.
        for (size_t room : {size_t {1036}, size_t {7}}) {
            SCOPED_TRACE(room);
            uint16_t skip = 0;
            EXPECT_EQ(Tids(Exact(c.rule, c.arrivals, skip, room)), c.taken);
            EXPECT_EQ(skip, c.skip_left);
        }
    }
}

// A whole frame's body is what its head declares, no more than came; heads are written big-endian
// with protocol 0.
TEST(MbapFraming, BodiesAndHeads)
{
    const Bytes f = Frame(5, 6);
    EXPECT_EQ(mb::MbapBody(f).size(), 6u);
    EXPECT_EQ(mb::MbapBody(std::span(f).first(9)).size(), 3u);
    Bytes shorter = f;
    shorter[5] = 2;
    EXPECT_EQ(mb::MbapBody(shorter).size(), 2u);
    EXPECT_TRUE(mb::MbapBody(std::span(f).first(5)).empty());
    uint8_t head[6];
    mb::PutMbapHead(head, 0x1234, 0x0106);
    EXPECT_EQ(Bytes(head, head + 6), (Bytes {0x12, 0x34, 0, 0, 0x01, 0x06}));
}

}  // namespace
