// The Modbus slaves' protocol core over a small memory map: what each slave's profile makes of
// the same request (function set, quantity limits and their exception, coil values and echoes),
// the byte-count and length checks, mask write and read/write with their range checks made
// before anything is written, and answers built in the buffer the request lies in.
#include "core/modbus_pdu.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// 64 coils, 64 inputs, 16 holding and 16 input registers from address 0; anything past them is
// answered with the map's own exception code.
struct Memory {
    uint8_t bits[2][8] {};
    uint16_t regs[2][16] {};
    uint8_t range_code = mb::ILLEGAL_ADDRESS;
    int writes = 0;

    bool Fits(uint8_t f, uint32_t a, uint32_t n) const
    {
        return a + n <= (mb::TableOf(f) <= mb::INPUTS ? 64u : 16u);
    }
    static uint8_t Check(void* self, uint8_t f, uint16_t a, uint16_t n, bool)
    {
        const auto& m = *static_cast<Memory*>(self);
        return m.Fits(f, a, n) ? 0 : m.range_code;
    }
    static uint8_t Read(void* self, uint8_t f, uint16_t a, uint16_t n, uint8_t* out)
    {
        auto& m = *static_cast<Memory*>(self);
        if (!m.Fits(f, a, n))
            return m.range_code;
        const mb::Table t = mb::TableOf(f);
        if (t <= mb::INPUTS) {
            std::memset(out, 0, (n + 7) / 8);
            for (uint32_t k = 0; k < n; ++k)
                if (m.bits[t][(a + k) / 8] >> ((a + k) % 8) & 1)
                    out[k / 8] = static_cast<uint8_t>(out[k / 8] | 1 << (k % 8));
        } else {
            for (uint32_t k = 0; k < n; ++k) {
                out[2 * k] = static_cast<uint8_t>(m.regs[t - mb::HOLDING][a + k] >> 8);
                out[2 * k + 1] = static_cast<uint8_t>(m.regs[t - mb::HOLDING][a + k]);
            }
        }
        return 0;
    }
    static uint8_t Write(void* self, uint8_t f, uint16_t a, uint16_t n, const uint8_t* v)
    {
        auto& m = *static_cast<Memory*>(self);
        if (!m.Fits(f, a, n))
            return m.range_code;
        ++m.writes;
        for (uint32_t k = 0; k < n; ++k) {
            if (mb::TableOf(f) == mb::COILS) {
                uint8_t& b = m.bits[mb::COILS][(a + k) / 8];
                const uint8_t bit = static_cast<uint8_t>(1 << ((a + k) % 8));
                b = (v[k / 8] >> (k % 8) & 1) ? b | bit : b & ~bit;
            } else {
                m.regs[0][a + k] = static_cast<uint16_t>(v[2 * k] << 8 | v[2 * k + 1]);
            }
        }
        return 0;
    }
    mb::Backend Backend() { return {this, Read, Write, Check}; }
};

// The answer PDU to a request PDU, as a slave of that profile gives it; the answer is built in the
// request's own buffer, as the serial slave does. {0xFE} when the request is too short.
Bytes Serve(const mb::Profile& p, Memory& m, const Bytes& pdu)
{
    uint8_t buf[300] {};
    std::memcpy(buf, pdu.data(), pdu.size());
    mb::Request r;
    const uint8_t code = mb::Parse(p, {buf, pdu.size()}, r);
    if (code == mb::SHORT)
        return {mb::SHORT};
    const uint32_t n = code ? mb::ExceptionPdu(pdu[0], code, buf) : mb::Execute(p, m.Backend(), r, buf);
    return Bytes(buf, buf + n);
}

Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Regs(uint8_t f, uint16_t a, uint16_t n)
{
    Bytes b {f, static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a), static_cast<uint8_t>(n >> 8),
             static_cast<uint8_t>(n)};
    if (f == 15 || f == 16) {
        const uint32_t bytes = f == 15 ? (n + 7) / 8 : 2 * n;
        b.push_back(static_cast<uint8_t>(bytes));
        b.resize(b.size() + bytes, 0x11);
    }
    return b;
}

struct Named {
    const char* name;
    const mb::Profile* profile;
};
constexpr Named kTcp {"tcp", &mb::TCP_SERVER}, kSerial {"serial", &mb::SERIAL_SLAVE},
                kSerialIec {"serial iec", &mb::SERIAL_IEC_SLAVE}, kIec {"iec server", &mb::IEC_SERVER};

// One request, every slave: where their definitions differ, so do the answers.
TEST(ModbusPdu, EachProfileAnswersTheSameRequestsItsOwnWay)
{
    const Bytes mask_write {22, 0, 1, 0xFF, 0x00, 0x00, 0x34};
    const Bytes read_write = Cat(Regs(23, 2, 1), {0, 2, 0, 1, 2, 0xAB, 0xCD});
    struct Case {
        const char* what;
        Bytes pdu;
        Bytes tcp, serial, serial_iec, iec;
    };
    const Case cases[] = {
        {"no quantity", Regs(3, 0, 0), {0x83, 3}, {0x83, 3}, {0x83, 3}, {0x83, 2}},
        {"126 registers", Regs(4, 0, 126), {0x84, 3}, {0x84, 3}, {0x84, 3}, {0x84, 2}},
        {"2001 bits", Regs(2, 0, 2001), {0x82, 3}, {0x82, 3}, {0x82, 3}, {0x82, 2}},
        {"124 registers written", Regs(16, 0, 124), {0x90, 3}, {0x90, 2}, {0x90, 2}, {0x90, 2}},
        {"no coils written", Cat(Regs(15, 0, 0), {0}), {0x8F, 3}, {0x8F, 3}, {0x8F, 3}, {0x8F, 3}},
        {"coil value 0x0001", {5, 0, 3, 0x00, 0x01}, {5, 0, 3, 0, 0}, {5, 0, 3, 0, 1}, {5, 0, 3, 0, 1},
         {5, 0, 3, 0, 1}},
        {"coil value 0x0100", {5, 0, 3, 0x01, 0x00}, {5, 0, 3, 1, 0}, {5, 0, 3, 1, 0}, {5, 0, 3, 1, 0},
         {5, 0, 3, 1, 0}},
        {"mask write", mask_write, {0x96, 1}, mask_write, {0x96, 1}, {0x96, 1}},
        {"read/write", read_write, {0x97, 1}, {23, 2, 0xAB, 0xCD}, {0x97, 1}, {0x97, 1}},
        {"diagnostics", {8, 0, 0, 0, 0}, {0x88, 1}, {0x88, 1}, {0x88, 1}, {0x88, 1}},
    };
    for (const Case& c : cases) {
        for (auto [named, want] : {std::pair {kTcp, &c.tcp}, {kSerial, &c.serial}, {kSerialIec, &c.serial_iec},
                                   {kIec, &c.iec}}) {
            SCOPED_TRACE(std::string(c.what) + ", " + named.name);
            Memory m;
            m.regs[0][1] = 0x5678;
            EXPECT_EQ(Serve(*named.profile, m, c.pdu), *want);
        }
    }
}

// A coil's value as each slave takes it: bit 0 of the first value byte, or any value but 0.
TEST(ModbusPdu, CoilValuesSwitchByTheProfilesRule)
{
    struct Case {
        uint16_t value;
        bool low_bit_on, not_zero_on;
    };
    const Case cases[] = {{0xFF00, true, true}, {0x0000, false, false}, {0x0001, false, true}, {0xFE00, false, true}};
    for (const Case& c : cases) {
        for (auto [named, on] : {std::pair {kTcp, c.low_bit_on}, {kSerial, c.low_bit_on}, {kIec, c.not_zero_on}}) {
            SCOPED_TRACE(std::string(named.name) + " " + std::to_string(c.value));
            Memory m;
            m.bits[mb::COILS][0] = on ? 0 : 0x04;
            Serve(*named.profile, m, {5, 0, 2, static_cast<uint8_t>(c.value >> 8), static_cast<uint8_t>(c.value)});
            EXPECT_EQ(m.bits[mb::COILS][0], on ? 0x04 : 0);
        }
    }
}

// Lengths and byte counts: a request without its fixed fields is short (each slave decides what
// that means), values that are not all there or a byte count not the quantity's answer 3, and
// none of them writes anything.
TEST(ModbusPdu, ShortRequestsAndWrongByteCountsWriteNothing)
{
    const Bytes cases[] = {{3, 0, 0, 0}, {6, 0, 1, 0}, {16, 0, 0, 0, 1}, {22, 0, 1, 0, 0, 0}, {23, 0, 0, 0, 1, 0, 0, 0, 1}};
    for (const Bytes& pdu : cases) {
        SCOPED_TRACE(int {pdu[0]});
        Memory m;
        EXPECT_EQ(Serve(mb::SERIAL_SLAVE, m, pdu), Bytes {mb::SHORT});
        EXPECT_EQ(m.writes, 0);
    }
    const Bytes wrong[] = {
        {16, 0, 0, 0, 2, 3, 1, 2, 3},        // byte count not the quantity's
        {16, 0, 0, 0, 2, 4, 1, 2, 3},        // a value missing
        {15, 0, 0, 0, 9, 1, 0xFF},           // nine coils need two bytes
        Cat(Regs(23, 0, 1), {0, 2, 0, 1, 3, 1, 2, 3}),
    };
    for (const Bytes& pdu : wrong) {
        SCOPED_TRACE(int {pdu[0]});
        Memory m;
        EXPECT_EQ(Serve(mb::SERIAL_SLAVE, m, pdu), (Bytes {static_cast<uint8_t>(pdu[0] | 0x80), 3}));
        EXPECT_EQ(m.writes, 0);
    }
}

// Mask write keeps the AND mask's bits and takes the OR mask's elsewhere; read/write checks both
// ranges before it writes, writes before it reads, and answers from the same buffer.
TEST(ModbusPdu, MaskWriteAndReadWrite)
{
    Memory m;
    m.range_code = 3;
    m.regs[0][2] = 0x1234;
    EXPECT_EQ(Serve(mb::SERIAL_SLAVE, m, {22, 0, 2, 0xFF, 0xFF, 0xAA, 0xAA}), (Bytes {22, 0, 2, 0xFF, 0xFF, 0xAA, 0xAA}));
    EXPECT_EQ(m.regs[0][2], 0x1234);
    Serve(mb::SERIAL_SLAVE, m, {22, 0, 2, 0x00, 0x00, 0xAA, 0x55});
    EXPECT_EQ(m.regs[0][2], 0xAA55);
    Serve(mb::SERIAL_SLAVE, m, {22, 0, 2, 0xF0, 0x0F, 0x0F, 0xF0});
    EXPECT_EQ(m.regs[0][2], 0xAFF5);  // 0xA005 kept, 0x0FF0 from the OR mask
    EXPECT_EQ(Serve(mb::SERIAL_SLAVE, m, {22, 0, 16, 0, 0, 0, 0}), (Bytes {0x96, 3}));

    // Reads registers 2-3 after writing 3-4.
    const Bytes rw = Cat(Regs(23, 2, 2), {0, 3, 0, 2, 4, 0x11, 0x22, 0x33, 0x44});
    EXPECT_EQ(Serve(mb::SERIAL_SLAVE, m, rw), (Bytes {23, 4, 0xAF, 0xF5, 0x11, 0x22}));
    EXPECT_EQ(m.regs[0][4], 0x3344);
    const int writes = m.writes;
    // A read range past the registers: refused before the write.
    EXPECT_EQ(Serve(mb::SERIAL_SLAVE, m, Cat(Regs(23, 15, 2), {0, 0, 0, 1, 2, 9, 9})), (Bytes {0x97, 3}));
    EXPECT_EQ(m.writes, writes);
    EXPECT_EQ(m.regs[0][0], 0);
}

// A read answered later builds no answer now; the map's own exception codes pass through.
TEST(ModbusPdu, LaterReadsAndTheMapsExceptions)
{
    Memory m;
    mb::Backend later = m.Backend();
    later.read = [](void*, uint8_t, uint16_t, uint16_t, uint8_t*) -> uint8_t { return mb::LATER; };
    mb::Request r;
    const Bytes pdu = Regs(3, 0, 2);
    ASSERT_EQ(mb::Parse(mb::TCP_SERVER, pdu, r), 0);
    uint8_t out[mb::ANSWER_MAX] {};
    EXPECT_EQ(mb::Execute(mb::TCP_SERVER, later, r, out), 0u);
    m.range_code = 4;
    EXPECT_EQ(Serve(mb::TCP_SERVER, m, Regs(1, 60, 5)), (Bytes {0x81, 4}));
    EXPECT_EQ(Serve(mb::TCP_SERVER, m, Regs(1, 60, 4)), (Bytes {1, 1, 0}));
    EXPECT_EQ(Serve(mb::TCP_SERVER, m, {0x41, 0, 0, 0, 1}), (Bytes {0xC1, 1}));
}

}  // namespace
