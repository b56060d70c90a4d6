// The CAN remote I/O scanners' test bench: module lists stored as the programming tool writes
// them, modules played through the network layer's receive handler, and the frames the scanners
// queued.
#pragma once

#include <vector>

#include "board/board.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "core/util.h"
#include "drivers/can_test_util.h"
#include "drivers/scanner.h"
#include "test_root.h"

namespace scantest {
constexpr int kNode = 20;
// Register references of the areas: R1 (word 1984) and on.
constexpr uint32_t RRef(uint32_t n) { return 1024 + (1983 + n) * 16; }

// Each record is a little-endian type word, a little-endian length word and its data, zero-padded
// to a 4-byte boundary. Any padding records of type 0x1234 come first, so the scanner has to step
// over foreign records. Four 0xFF bytes end the list. A 48-byte module becomes a 52-byte record
// and a 56-byte list.
inline void StoreList(uint16_t type, const std::vector<uint8_t>& data, int padding_records = 0)
{
    std::vector<uint8_t> b;
    auto add = [&b](uint16_t t, const std::vector<uint8_t>& d) {
        b.push_back(static_cast<uint8_t>(t));
        b.push_back(static_cast<uint8_t>(t >> 8));
        b.push_back(static_cast<uint8_t>(d.size()));
        b.push_back(static_cast<uint8_t>(d.size() >> 8));
        b.insert(b.end(), d.begin(), d.end());
        // Data of 3 bytes gives 7 bytes with the header, so one zero is added to make 8.
        while (b.size() % 4)
            b.push_back(0);
    };
    for (int i = 0; i < padding_records; ++i)
        add(0x1234, {1, 2, 3, 4});
    add(type, data);
    b.insert(b.end(), {0xFF, 0xFF, 0xFF, 0xFF});
    // The list replaces the block's contents, and size holds the byte count the scanner reads.
    std::copy(b.begin(), b.end(), io_config_bl.data);
    io_config_bl.size = static_cast<uint32_t>(b.size());
}

inline void Le16(std::vector<uint8_t>& b, size_t at, uint16_t v) { PutLe16(b.data() + at, v); }
inline void Le32(std::vector<uint8_t>& b, size_t at, uint32_t v) { PutLe32(b.data() + at, v); }

// Reads the same word RRef addresses, so R(1) is word 1984.
inline uint16_t R(uint32_t n) { return Reg_Word(1983 + n); }

class ScannerTest : public ClockedTest {
protected:
    void SetUp() override
    {
        ClockedTest::SetUp();
        StartNetwork(1, 1);
        // SR5 = 2 is the value the serial tests use for run mode.
        SR_Put(5, 2);
    }
    // The module's digital global data: words 0-3.
    static void Answer(uint16_t w0, uint16_t w1, uint16_t status, uint16_t kind_rev, int node = kNode)
    {
        // The id is the node number, with 8 data bytes filled as four little-endian words.
        CanFrame f = MakeFrame(static_cast<uint32_t>(node), 0, {}, 8);
        PutLe16(f.data, w0);
        PutLe16(f.data + 2, w1);
        PutLe16(f.data + 4, status);
        PutLe16(f.data + 6, kind_rev);
        Deliver(f);
    }
};

// ---- first family --------------------------------------------------------------------------

inline std::vector<uint8_t> Module(uint8_t kind, uint16_t in_len, uint16_t out_len, uint32_t hb = 1000,
                            uint32_t ctrl = 2000, uint32_t input_time = 100)
{
    // Offset 0 holds the entry's own length, 4 the kind and 8 the node. Offsets 12-20 point at R1,
    // R11 and R21, and 24-46 hold the lengths, the three times and four marker words.
    std::vector<uint8_t> e(48);
    Le32(e, 0, 48);
    e[4] = kind;
    e[8] = kNode;
    Le32(e, 12, RRef(1));
    Le32(e, 16, RRef(11));
    Le32(e, 20, RRef(21));
    Le16(e, 24, in_len);
    Le16(e, 26, out_len);
    Le32(e, 28, input_time);
    Le32(e, 32, hb);
    Le32(e, 36, ctrl);
    Le16(e, 40, 0xA1);
    Le16(e, 42, 0xA2);
    Le16(e, 44, 0xA3);
    Le16(e, 46, 0xA4);
    return e;
}

// The defaulted equality lets a test compare whole lists of sent frames.
struct Exchange {
    uint32_t id;
    uint8_t len;
    std::vector<uint16_t> words;
    bool operator==(const Exchange&) const = default;
};

inline std::vector<Exchange> Sent()
{
    std::vector<Exchange> v;
    for (const CanFrame& f : TakeTx()) {
        Exchange e {f.id, f.len, {}};
        // Only whole words within the first 8 bytes are read. A length of 5 gives words at bytes 0
        // and 2, and byte 4 is dropped.
        for (int i = 0; i + 1 < (f.len > 8 ? 8 : f.len); i += 2)
            e.words.push_back(GetLe16(f.data + i));
        v.push_back(e);
    }
    return v;
}

// Out(4) is 20 * 8 + 4 = 164.
constexpr uint32_t Out(uint32_t type) { return kNode * 8 + type; }

class KovoTest : public ScannerTest {
protected:
    // Runs the dialogue of a digital module of kind 1 up to the exchange; the frames it sent.
    std::vector<Exchange> BringUp(const std::vector<uint8_t>& module, uint8_t revision = 1)
    {
        StoreList(0xCF00, module);
        EXPECT_EQ(InitKovoScanner(io_config_bl.data), 0);
        std::vector<Exchange> all;
        uint8_t kind = module[4];
        // Kind 1, revision 1 gives 0x0101.
        uint16_t kind_rev = static_cast<uint16_t>(kind | revision << 8);
        uint16_t status = 0;
        // The loop stops when entry 0 reaches state 13 or after 20 scans, whichever comes first.
        for (int scan = 0; scan < 20 && kovoScanTable[0].state != 13; ++scan) {
            KovoScanner();
            for (const Exchange& e : Sent()) {
                all.push_back(e);
                // Words 2-3 written (length code 5, offset byte 2): a reset or a parameter.
                if (e.id != Out(4) || e.len != 5)
                    continue;
                // The written code's low byte sets one status bit. Code 0 clears them all, so the
                // status builds up across scans until a reset.
                switch (e.words[0] & 0xFF) {
                case 0: status = 0; break;
                case 0x01: status |= 0x1; break;
                case 0x03: status |= 0x2; break;
                case 0x07: status |= 0x4; break;
                case 0x0B: status |= 0x8; break;
                default: break;
                }
            }
            // The module answers after every scan, even one that sent nothing, so the scanner
            // always sees the status so far.
            Answer(0, 0, status, kind_rev);
        }
        return all;
    }
};

// ---- second family -------------------------------------------------------------------------

inline std::vector<uint8_t> NodeList(uint16_t count, uint16_t groups, uint16_t kind0 = 10, uint16_t kind1 = 14)
{
    // A 16-byte header holds the count at offset 4, then 192 bytes per node. Two nodes take 400
    // bytes, and node i gets number 20 + i.
    std::vector<uint8_t> b(16 + 192 * count);
    Le16(b, 4, count);
    for (uint16_t i = 0; i < count; ++i) {
        size_t n = 16 + 192u * i;
        b[n] = static_cast<uint8_t>(kNode + i);
        Le32(b, n + 4, RRef(41));
        Le32(b, n + 32, RRef(51));
        Le32(b, n + 36, RRef(61));
        Le32(b, n + 40, RRef(71));
        Le32(b, n + 44, RRef(81));
        Le16(b, n + 52, groups);
        Le32(b, n + 60, 1000);
        Le32(b, n + 64, 0x11223344);
        Le16(b, n + 68, kind0);
        Le32(b, n + 72, 100);
        Le16(b, n + 84, kind1);
    }
    return b;
}

}  // namespace scantest
