// Modbus TCP/UDP requests: arbitrary frames through the request handling and the owed read's
// reply, without sockets. The frame is held exactly in a buffer of its size, the reply lies
// between guard bytes, a refused or dropped request must leave the register image as it was, and
// an accepted write may change only the bytes of the block its address names.
// Input: one byte of settings (bit 0 write-inhibit set, bit 1 16-bit register windows, bit 2 an
// IEC application marked loaded), then the frame as received.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/util.h"
#include "iec/vm/t5vm.h"
#include "net/dpr.h"
#include "net/emodbus.h"

namespace {

constexpr size_t kGuard = 32;
constexpr uint8_t kFill = 0x5A;
constexpr uint32_t kInhibit = 0x1800;  // an %F bit: no Modbus address reaches it

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_modbus: %s\n", what);
        std::abort();
    }
}

bool Guarded(const uint8_t* buf)
{
    for (size_t k = 0; k < kGuard; ++k)
        if (buf[k] != kFill || buf[kGuard + MODBUS_REPLY_BYTES + k] != kFill)
            return false;
    return true;
}

// The image bytes a write of `bits` at ref may touch, as [first, end).
void BlockBytes(uint32_t ref, uint32_t bits, size_t& first, size_t& end)
{
    first = end = 0;
    if (const uint8_t* p = PlcReg_Ptr(ref, bits)) {
        first = static_cast<size_t>(p - plc_reg);
        end = first + (ref % 8 + bits + 7) / 8;
    }
}

// Read independently of the server from the frame: the block a write names.
void WrittenBlock(const std::vector<uint8_t>& f, uint32_t& ref, uint32_t& bits)
{
    const uint8_t fn = f[7];
    const uint32_t a = GetBe16(&f[8]);
    const uint32_t n = fn == 15 || fn == 16 ? GetBe16(&f[10]) : 1;
    bits = fn == 5 ? 1 : fn == 6 ? 16 : fn == 15 ? n : 16 * n;
    ref = ValtrixRuntime && valtrix_variables_enumerateded ? T5_ModbusMap(fn, 0, a, n) : ModbusMapToken(fn, a, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::vector<uint8_t> before(PLC_REG_SIZE);
    static bool ready = [] {
        Dpr_Init();
        PutLe16(Dpr_Map_Ptr->raw + dpr::RUN_FLAG, 1);
        DprEnetConfig& c = Dpr_Configuration[0];
        c.options = DPR_MODBUS;
        c.modbus.present = 1;
        c.modbus.write_inhibit = kInhibit;
        const uint32_t map[8] = {0xC4000000u, 0xC8000010u, 0xC0000000u, 0xC0000100u, 100, 100, 500, 500};
        std::memcpy(c.modbus_iec.map, map, sizeof map);
        return true;
    }();
    (void)ready;
    if (size == 0)
        return 0;
    const uint8_t opts = data[0];
    const uint8_t inhibit = opts & 1;
    PlcReg_Set(kInhibit, &inhibit, 1);
    T_token = opts & 2 ? 0x3000 : 0x10008000;
    M_token = opts & 2 ? 0x3800 : 0x1001C000;
    ValtrixRuntime = valtrix_variables_enumerateded = (opts >> 2) & 1;
    ModbusConnection& c = ModbusConnEth[0].conn[0];
    c.rd_pending = 0;

    const std::vector<uint8_t> frame(data + 1, data + size);
    std::memcpy(before.data(), plc_reg, PLC_REG_SIZE);
    uint8_t buf[kGuard + MODBUS_REPLY_BYTES + kGuard];
    std::memset(buf, kFill, sizeof buf);
    const std::span<uint8_t> reply(buf + kGuard, MODBUS_REPLY_BYTES);

    const uint32_t n = ModbusHandleRequest(0, 0, frame, reply);
    Check(Guarded(buf), "request handling wrote outside the reply buffer");
    Check(n <= MODBUS_REPLY_BYTES, "reply longer than its buffer");
    const bool unchanged = std::memcmp(before.data(), plc_reg, PLC_REG_SIZE) == 0;
    if (n == 0 || n == 9 || c.rd_pending)
        Check(unchanged, "a request without a write reply changed the image");
    if (n == 9 && (reply[7] & 0x80))
        Check(reply[8] >= 1 && reply[8] <= 3, "exception code outside 1-3");
    if (n == 12 && !unchanged) {
        Check(frame.size() >= 12, "write answered for a frame without its fields");
        uint32_t ref = 0, bits = 0;
        WrittenBlock(frame, ref, bits);
        size_t first = 0, end = 0;
        BlockBytes(ref, bits, first, end);
        for (size_t k = 0; k < PLC_REG_SIZE; ++k)
            if (before[k] != plc_reg[k])
                Check(k >= first && k < end, "a write changed the image outside its block");
    }
    if (c.rd_pending) {
        std::memset(buf, kFill, sizeof buf);
        const uint32_t m = ModbusReadResponse(0, 0, reply);
        Check(Guarded(buf), "read reply wrote outside the reply buffer");
        Check(m >= 9 && m <= MODBUS_REPLY_BYTES && m == 9u + reply[8], "read reply length disagrees with its count");
        Check(GetBe16(&reply[4]) == m - 6, "read reply MBAP length wrong");
        Check(std::memcmp(before.data(), plc_reg, PLC_REG_SIZE) == 0, "a read changed the image");
    }
    return 0;
}
