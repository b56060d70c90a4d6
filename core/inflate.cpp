/*
 * Decompresses DEFLATE data, either raw or as one or more gzip members, reading input through
 * InflateInput in chunks of up to 4096 bytes and passing output to InflateOutput in pieces no
 * larger than the 32 KiB window. An Inflater reads bits least significant first and sends each
 * block to the stored, fixed or dynamic decoder. Each of those writes every byte into the circular
 * window, which back-references copy from. Only the first failure is kept in result_, and every
 * later step checks ok(), so decoding stops there: Capped means the output limit, Stopped means an
 * output that refused data, Malformed means bad or short input.
 */
#include "core/inflate.h"

#include <array>

namespace {

constexpr size_t kWindow = 32768;  // the farthest a DEFLATE match reaches back
constexpr int kMaxBits = 15;       // the longest Huffman code
constexpr int kMaxLengthCodes = 286;
constexpr int kMaxDistanceCodes = 30;
constexpr int kFixedLengthCodes = 288;

// These tables give the base value and the number of extra bits. Length symbols are indexed by
// symbol minus 257, distance codes by the code itself. Codes adds the extra bits read from the
// stream to the base.
constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                        193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block sends the code lengths of its code-length code.
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A canonical Huffman code: how many codes of each length, and the symbols in code order.
struct Huffman {
    // count[0] counts unused symbols. symbol is sized for the largest alphabet, the 288 fixed
    // length codes, so the same type serves every code.
    std::array<uint16_t, kMaxBits + 1> count {};
    std::array<uint16_t, kFixedLengthCodes> symbol {};
};

// Builds the code from the symbols' lengths. Returns 0 for a complete code, more than 0 for an
// incomplete one, less than 0 for an over-subscribed one (not a code at all).
int Build(Huffman& h, const uint8_t* lengths, int n)
{
    // Unused symbols are counted too, so a set of all-zero lengths is caught by the next test.
    h.count.fill(0);
    for (int s = 0; s < n; ++s)
        ++h.count[lengths[s]];
    if (h.count[0] == n)
        return 0;  // no codes: complete, and any attempt to decode fails
    // left tracks the codes still free at each length, starting from one empty code. Lengths {1,1}
    // leave 2-2 = 0 (complete). {1,2} leave 1 at length 2, which keeps doubling (incomplete).
    // {1,1,1} give 2-3 = -1 (over-subscribed).
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
        left <<= 1;
        left -= h.count[len];
        if (left < 0)
            return left;
    }
    // offset[len] is where the symbols of length len start in symbol[], so symbols end up sorted
    // by length and then by value. This is the order canonical codes are handed out in.
    std::array<uint16_t, kMaxBits + 1> offset {};
    for (int len = 1; len < kMaxBits; ++len)
        offset[len + 1] = static_cast<uint16_t>(offset[len] + h.count[len]);
    for (int s = 0; s < n; ++s)
        if (lengths[s])
            h.symbol[offset[lengths[s]]++] = static_cast<uint16_t>(s);
    return left;
}

class Inflater {
public:
    Inflater(InflateInput& in, InflateOutput& out, uint64_t cap) : in_(in), out_(out), cap_(cap) {}

    InflateResult Deflate()
    {
        // The bit buffer and produced_ restart for each stream. A match in a later gzip member
        // therefore cannot reach into the bytes of an earlier one, even though the window and at_
        // carry over.
        produced_ = 0;
        bits_ = 0;
        have_ = 0;
        // The first bit of each block header marks the last block; the next two bits choose its
        // kind, and kind 3 is invalid.
        for (bool last = false; !last && ok();) {
            last = Bits(1);
            switch (Bits(2)) {
            case 0: Stored(); break;
            case 1: Fixed(); break;
            case 2: Dynamic(); break;
            default: Fail(InflateResult::Malformed);
            }
        }
        // Whatever is left in the window is handed over last. Done is returned only if that also
        // succeeds.
        return Flush() ? InflateResult::Done : result_;
    }

    InflateResult Gzip()
    {
        for (bool first = true;; first = false) {
            uint8_t id[2];
            // Running out of input exactly where a new member would start is a clean end.
            if (!first && !Byte(id[0]))
                return InflateResult::Done;
            if (first)
                id[0] = Must();
            id[1] = Must();
            if (!ok())
                return result_;
            // The first member must begin with the two gzip id bytes. A later one that does not is
            // taken as trailing data and ends with Done.
            if (id[0] != 0x1F || id[1] != 0x8B)
                return first ? InflateResult::Malformed : InflateResult::Done;
            const uint8_t method = Must();
            const uint8_t flags = Must();
            // Only method 8 is accepted, and the three high flag bits must be clear.
            if (method != 8 || (flags & 0xE0))
                return InflateResult::Malformed;
            Skip(6);  // time, extra flags, system
            if (flags & 0x04) {
                const unsigned low = Must();
                // The extra field's length is two bytes, low byte first.
                Skip(low | Must() << 8);
            }
            for (unsigned field : {0x08u, 0x10u})  // name, comment: zero-terminated
                if (flags & field)
                    while (ok() && Must() != 0) {
                    }
            // The two bytes of the header check are skipped, not verified.
            if (flags & 0x02)
                Skip(2);
            if (!ok())
                return result_;
            const InflateResult r = Deflate();
            if (r != InflateResult::Done)
                return r;
            Skip(8);  // checksum and size: the inflated bytes were judged already
            if (!ok())
                return result_;
        }
    }

private:
    bool ok() const { return result_ == InflateResult::Done; }
    void Fail(InflateResult r)
    {
        if (ok())
            result_ = r;
    }

    bool Byte(uint8_t& b)
    {
        if (next_ == filled_) {
            if (!ok())
                return false;
            filled_ = in_.Read(input_);
            next_ = 0;
            // A read of zero bytes, or a count larger than the buffer, ends the input. After that
            // every Must fails as Malformed.
            if (filled_ == 0 || filled_ > input_.size()) {
                filled_ = 0;
                return false;
            }
        }
        b = input_[next_++];
        return true;
    }
    uint8_t Must()
    {
        uint8_t b = 0;
        if (!Byte(b))
            Fail(InflateResult::Malformed);
        return b;
    }
    void Skip(size_t n)
    {
        while (n-- && ok())
            Must();
    }

    // The next n bits (n at most 16), least significant first; 0 once the input failed.
    unsigned Bits(int n)
    {
        while (have_ < n) {
            const uint8_t b = Must();
            if (!ok())
                return 0;
            // n is at most 16, so at most 15 bits are held before a byte is added, and the total
            // fits in 32 bits.
            bits_ |= static_cast<uint32_t>(b) << have_;
            have_ += 8;
        }
        const unsigned v = bits_ & ((1u << n) - 1);
        bits_ >>= n;
        have_ -= n;
        return v;
    }

    // A symbol of the code, its bits taken one at a time (codes are sent most significant first).
    int Decode(const Huffman& h)
    {
        // Canonical decoding: first is the first code of length len and index is where its symbols
        // start. A code in [first, first+count) is found at once. For lengths A=1, B=2, C=2 (codes
        // 0, 10, 11), reading bits 1 and then 1 gives code 3 at length 2, and symbol[1 + 3 - 2] is
        // C.
        int code = 0, first = 0, index = 0;
        for (int len = 1; len <= kMaxBits; ++len) {
            code |= static_cast<int>(Bits(1));
            if (!ok())
                return -1;
            const int count = h.count[len];
            if (code - count < first)
                return h.symbol[index + (code - first)];
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        Fail(InflateResult::Malformed);  // a code of an incomplete set that was never assigned
        return -1;
    }

    void Put(uint8_t b)
    {
        // The cap counts bytes over all members. The byte that would go past it is refused and the
        // result becomes Capped.
        if (produced_total_ == cap_)
            return Fail(InflateResult::Capped);
        window_[at_++] = b;
        ++produced_;
        ++produced_total_;
        // A full window is flushed before at_ wraps to 0, so flushed_ never lies past at_.
        if (at_ == kWindow) {
            Flush();
            at_ = 0;
            flushed_ = 0;
        }
    }

    // Hands what was inflated since the last flush to the output; false once anything failed.
    bool Flush()
    {
        // Once the output has refused data it is offered no more.
        if (at_ > flushed_ && result_ != InflateResult::Stopped) {
            if (!out_.Take(std::span<const uint8_t>(window_.data() + flushed_, at_ - flushed_)))
                Fail(InflateResult::Stopped);
            flushed_ = at_;
        }
        return ok();
    }

    void Stored()
    {
        // After the three header bits, fewer than 8 bits remain buffered, all from the current
        // byte, so dropping them aligns the read to the next byte.
        bits_ = 0;  // the rest of the current byte is padding
        have_ = 0;
        unsigned length = Must();
        length |= Must() << 8;
        unsigned complement = Must();
        complement |= Must() << 8;
        // The second length must be the ones' complement of the first: length 5 needs 0xFFFA.
        if (ok() && length != (~complement & 0xFFFF))
            return Fail(InflateResult::Malformed);
        for (unsigned k = 0; k < length && ok(); ++k) {
            const uint8_t b = Must();
            if (ok())
                Put(b);
        }
    }

    void Codes(const Huffman& lengths, const Huffman& distances)
    {
        while (ok()) {
            int symbol = Decode(lengths);
            // Symbol 256 ends the block normally; a negative symbol means a failure was already
            // recorded.
            if (symbol < 0 || symbol == 256)
                return;
            if (symbol < 256) {
                Put(static_cast<uint8_t>(symbol));
                continue;
            }
            symbol -= 257;
            // Symbols 286 and 287 exist in the fixed code but have no length.
            if (symbol >= 29)
                return Fail(InflateResult::Malformed);
            const unsigned length = kLengthBase[symbol] + Bits(kLengthExtra[symbol]);
            const int code = Decode(distances);
            if (code < 0)
                return;
            if (code >= kMaxDistanceCodes)
                return Fail(InflateResult::Malformed);
            const size_t distance = kDistanceBase[code] + Bits(kDistanceExtra[code]);
            if (!ok())
                return;
            // produced_ bounds the reach, so a match cannot copy window bytes that this stream
            // never wrote.
            if (distance > produced_)
                return Fail(InflateResult::Malformed);  // reaches before the stream's start
            for (unsigned k = 0; k < length && ok(); ++k)
                Put(window_[(at_ + kWindow - distance) % kWindow]);
        }
    }

    void Fixed()
    {
        uint8_t lengths[kFixedLengthCodes];
        int s = 0;
        // Fixed lengths: 8 bits for 0-143, 9 bits for 144-255, 7 bits for 256-279, 8 bits for
        // 280-287. All 30 distance codes use 5 bits.
        for (; s < 144; ++s)
            lengths[s] = 8;
        for (; s < 256; ++s)
            lengths[s] = 9;
        for (; s < 280; ++s)
            lengths[s] = 7;
        for (; s < kFixedLengthCodes; ++s)
            lengths[s] = 8;
        Build(length_code_, lengths, kFixedLengthCodes);
        for (s = 0; s < kMaxDistanceCodes; ++s)
            lengths[s] = 5;
        Build(distance_code_, lengths, kMaxDistanceCodes);
        Codes(length_code_, distance_code_);
    }

    void Dynamic()
    {
        // Counts of length codes (257 to 288), distance codes (1 to 32) and code-length codes (4
        // to 19). The limits are checked only after all three are read.
        const int nlen = static_cast<int>(Bits(5)) + 257;
        const int ndist = static_cast<int>(Bits(5)) + 1;
        const int ncode = static_cast<int>(Bits(4)) + 4;
        if (!ok())
            return;
        if (nlen > kMaxLengthCodes || ndist > kMaxDistanceCodes)
            return Fail(InflateResult::Malformed);
        // Zero-filled so code-length codes that are not sent have length 0, and so a repeat of 17
        // or 18 writes zeros.
        uint8_t lengths[kMaxLengthCodes + kMaxDistanceCodes] {};
        for (int k = 0; k < ncode; ++k)
            lengths[kCodeLengthOrder[k]] = static_cast<uint8_t>(Bits(3));
        if (!ok())
            return;
        // The code-length code is built into length_code_ and later replaced by the real length
        // code.
        if (Build(length_code_, lengths, 19) != 0)
            return Fail(InflateResult::Malformed);  // the code-length code must be complete
        for (int index = 0; index < nlen + ndist;) {
            const int symbol = Decode(length_code_);
            if (symbol < 0)
                return;
            if (symbol < 16) {
                lengths[index++] = static_cast<uint8_t>(symbol);
                continue;
            }
            // 16 repeats the previous length 3-6 times, 17 writes 3-10 zeros, 18 writes 11-138
            // zeros. A 16 with nothing before it is malformed.
            uint8_t repeated = 0;
            unsigned times;
            if (symbol == 16) {
                if (index == 0)
                    return Fail(InflateResult::Malformed);
                repeated = lengths[index - 1];
                times = 3 + Bits(2);
            } else if (symbol == 17) {
                times = 3 + Bits(3);
            } else {
                times = 11 + Bits(7);
            }
            if (!ok())
                return;
            // A repeat may run from the length codes into the distance codes, since both share one
            // array, but not past their total.
            if (index + static_cast<int>(times) > nlen + ndist)
                return Fail(InflateResult::Malformed);
            while (times--)
                lengths[index++] = repeated;
        }
        // A block without a code for symbol 256 could never end.
        if (lengths[256] == 0)
            return Fail(InflateResult::Malformed);  // no end-of-block code
        // An incomplete code is allowed only when it has a single symbol.
        const int l = Build(length_code_, lengths, nlen);
        // An incomplete length or distance code is accepted only when it holds exactly one used
        // symbol.
        if (l < 0 || (l > 0 && nlen - length_code_.count[0] != 1))
            return Fail(InflateResult::Malformed);
        const int d = Build(distance_code_, lengths + nlen, ndist);
        if (d < 0 || (d > 0 && ndist - distance_code_.count[0] != 1))
            return Fail(InflateResult::Malformed);
        Codes(length_code_, distance_code_);
    }

    InflateInput& in_;
    InflateOutput& out_;
    const uint64_t cap_;
    InflateResult result_ = InflateResult::Done;
    std::array<uint8_t, 4096> input_ {};
    // next_ and filled_ index input_; next_ == filled_ means the buffer is used up.
    size_t next_ = 0, filled_ = 0;
    // Bits not yet consumed, least significant first; have_ counts them.
    uint32_t bits_ = 0;
    int have_ = 0;
    std::array<uint8_t, kWindow> window_ {};
    // at_ is the next write position in window_; flushed_ is how much of the window has already
    // gone to the output.
    size_t at_ = 0, flushed_ = 0;
    uint64_t produced_ = 0;        // in the current stream: how far back a match may reach
    uint64_t produced_total_ = 0;  // in all members: what the cap counts
    Huffman length_code_, distance_code_;
};

}  // namespace

// Each call builds its own Inflater, so no state from an earlier call carries over.
InflateResult Inflate(InflateInput& in, InflateOutput& out, uint64_t cap)
{
    Inflater inflater(in, out, cap);
    return inflater.Deflate();
}

InflateResult Gunzip(InflateInput& in, InflateOutput& out, uint64_t cap)
{
    Inflater inflater(in, out, cap);
    return inflater.Gzip();
}
