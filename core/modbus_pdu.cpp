/*
 * Parse takes a request PDU apart into a Request, checked against a slave's Profile. Execute then
 * carries the request out through the Backend's read, write and check callbacks and writes the
 * answer PDU. Any non-zero code from those callbacks turns into an exception PDU instead. Execute
 * uses the fields and the values pointer exactly as Parse left them.
 */
#include "core/modbus_pdu.h"

#include "core/util.h"

namespace mb {

Table TableOf(uint8_t function)
{
    switch (function) {
    case 1: case 5: case 15: return COILS;
    case 2: return INPUTS;
    case 3: case 6: case 16: case 22: case 23: return HOLDING;
    case 4: return INPUT_REGS;
    default: return NO_TABLE;
    }
}

bool Writes(uint8_t function)
{
    return function == 5 || function == 6 || function == 15 || function == 16 || function == 22 || function == 23;
}

// Bit functions pack eight to a byte, rounding up: 10 coils take (10+7)/8 = 2 bytes. Register
// functions take two bytes each.
uint32_t ReadBytes(uint8_t function, uint32_t quantity) { return function <= 2 ? (quantity + 7) / 8 : 2 * quantity; }

uint8_t Parse(const Profile& profile, std::span<const uint8_t> pdu, Request& r)
{
    if (pdu.empty())
        return SHORT;
    // An empty PDU returns before this line, leaving the caller's request untouched.
    r = Request {};
    const uint8_t f = pdu[0];
    // The f >= 32 test comes first so the shift into the 32-bit mask stays in range.
    if (f >= 32 || !(profile.functions >> f & 1))
        return ILLEGAL_FUNCTION;
    r.function = f;
    r.quantity = 1;
    const uint8_t* p = pdu.data();
    const size_t n = pdu.size();
    // Fixed fields of each function: address (and quantity or value), then what follows.
    const size_t fixed = f == 15 || f == 16 ? 6 : f == 22 ? 7 : f == 23 ? 10 : 5;
    if (n < fixed)
        return SHORT;
    r.address = GetBe16(p + 1);
    switch (f) {
    case 1: case 2: case 3: case 4: {
        r.quantity = GetBe16(p + 3);
        const uint16_t max = f <= 2 ? profile.read_bits_max : profile.read_regs_max;
        return r.quantity == 0 || r.quantity > max ? profile.limit_code : 0;
    }
    case 5: case 6:
        r.value = GetBe16(p + 3);
        return 0;
    case 15: case 16: {
        r.quantity = GetBe16(p + 3);
        // Passing 1 or 3 picks bit or register sizing: 3 registers for 16 need a byte count of 6.
        const uint32_t bytes = ReadBytes(f == 15 ? 1 : 3, r.quantity);
        // The byte count must be the quantity's, and its values all there.
        if (r.quantity == 0 || p[5] != bytes || n - fixed < bytes)
            return ILLEGAL_VALUE;
        r.values = p + fixed;
        return r.quantity > (f == 15 ? profile.write_bits_max : profile.write_regs_max) ? profile.limit_code : 0;
    }
    case 22:
        r.value = GetBe16(p + 3);
        r.or_mask = GetBe16(p + 5);
        return 0;
    case 23: {
        r.quantity = GetBe16(p + 3);
        r.write_address = GetBe16(p + 5);
        r.write_quantity = GetBe16(p + 7);
        const uint32_t bytes = 2u * r.write_quantity;
        if (p[9] != bytes || n - fixed < bytes)
            return ILLEGAL_VALUE;
        r.values = p + fixed;
        // The byte count is checked before the limits, so a bad count answers ILLEGAL_VALUE even
        // when a quantity is also out of range.
        if (r.quantity == 0 || r.quantity > profile.read_regs_max || r.write_quantity == 0 ||
            r.write_quantity > profile.write_regs_max)
            return profile.limit_code;
        return 0;
    }
    default:
        return ILLEGAL_FUNCTION;
    }
}

uint32_t ExceptionPdu(uint8_t function, uint8_t code, uint8_t* out)
{
    out[0] = static_cast<uint8_t>(function | 0x80);
    out[1] = code;
    return 2;
}

uint32_t Execute(const Profile& profile, const Backend& b, const Request& r, uint8_t* out)
{
    const uint8_t f = r.function;
    uint8_t code = 0;
    // Echo of the address and of the value or quantity (out may hold the request: the fields were
    // taken from it before).
    auto echo = [&](uint16_t second) {
        out[0] = f;
        PutBe16(out + 1, r.address);
        PutBe16(out + 3, second);
        return 5u;
    };
    switch (f) {
    case 1: case 2: case 3: case 4:
        // Values go in at out+2, leaving room for the function and the byte count.
        code = b.read(b.self, f, r.address, r.quantity, out + 2);
        if (code == LATER)
            return 0;
        if (code)
            break;
        out[0] = f;
        out[1] = static_cast<uint8_t>(ReadBytes(f, r.quantity));
        return 2 + out[1];
    case 5: {
        // Example: value 0xFF00 switches the coil on either way. Value 0x0001 gives (0x0001>>8)&1
        // = 0 under LowBitOfFirstByte, but on under NotZero.
        const uint8_t on = profile.coil_on == CoilOn::NotZero ? r.value != 0 : (r.value >> 8) & 1;
        if ((code = b.write(b.self, f, r.address, 1, &on)))
            break;
        return echo(profile.coil_echo == CoilEcho::Whole ? r.value : r.value & 0xFF00);
    }
    case 6: {
        uint8_t be[2];
        PutBe16(be, r.value);
        if ((code = b.write(b.self, f, r.address, 1, be)))
            break;
        return echo(r.value);
    }
    case 15: case 16:
        if ((code = b.write(b.self, f, r.address, r.quantity, r.values)))
            break;
        return echo(r.quantity);
    case 22: {
        uint8_t be[2];
        if ((code = b.read(b.self, f, r.address, 1, be)))
            break;
        const uint16_t now = GetBe16(be);
        // Kept bits come from now, the rest from the OR mask. Example: now 0x1234, AND 0x00F2, OR
        // 0x0025 gives 0x0030 | 0x0005 = 0x0035.
        PutBe16(be, static_cast<uint16_t>((now & r.value) | (r.or_mask & ~r.value)));
        if ((code = b.write(b.self, f, r.address, 1, be)))
            break;
        echo(r.value);
        // The OR mask follows the 5 echoed bytes, making the answer 7.
        PutBe16(out + 5, r.or_mask);
        return 7;
    }
    case 23:
        // Both ranges are checked before anything is written.
        if ((code = b.check(b.self, f, r.write_address, r.write_quantity, true)) ||
            (code = b.check(b.self, f, r.address, r.quantity, false)) ||
            (code = b.write(b.self, f, r.write_address, r.write_quantity, r.values)) ||
            (code = b.read(b.self, f, r.address, r.quantity, out + 2)))
            break;
        out[0] = f;
        out[1] = static_cast<uint8_t>(2 * r.quantity);
        return 2 + out[1];
    default:
        code = ILLEGAL_FUNCTION;
        break;
    }
    return ExceptionPdu(f, code, out);
}

}  // namespace mb
