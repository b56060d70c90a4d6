// The Modbus slave's protocol core, shared by the controller's three slaves (the Ethernet server
// over the register image, the serial slave of the user ports, the IEC runtime's server on its
// local tables): the request PDU parsed and checked against the limits, the data functions
// executed through the slave's own address map, and the answer PDU built. Each slave keeps its
// transport (MBAP head, station bytes and CRC, unit ids), its address map and the functions only
// it serves; what its behaviour differs in is one row of the profile table below.
//
// A PDU here is the function code and its data, without unit id, station bytes or check sum.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

namespace mb {

// Exception codes.
constexpr uint8_t ILLEGAL_FUNCTION = 1, ILLEGAL_ADDRESS = 2, ILLEGAL_VALUE = 3;
// Parse: the request lacks the fixed fields of its function (the slave drops it or answers
// ILLEGAL_VALUE, by its transport). Backend read: the values follow later (the slave answers
// the read itself, MbReadAnswer).
constexpr uint8_t SHORT = 0xFE, LATER = 0xFF;

// The quantity a frame of 256 bytes carries: 2000 bits or 125 registers read, 1968 bits or 123
// registers written with their byte count and address.
constexpr uint16_t READ_BITS_MAX = 2000, READ_REGS_MAX = 125, WRITE_BITS_MAX = 1968, WRITE_REGS_MAX = 123;
// The longest answer PDU: function, byte count and 125 registers.
constexpr uint32_t ANSWER_MAX = 2 + 2 * READ_REGS_MAX;

// The four tables of the data model; every data function names one.
enum Table : uint8_t { COILS, INPUTS, HOLDING, INPUT_REGS, NO_TABLE };
Table TableOf(uint8_t function);
// Functions 5, 6, 15, 16, 22 and 23 change values.
bool Writes(uint8_t function);

// A coil's value field (5): which values switch the coil on.
enum class CoilOn : uint8_t { LowBitOfFirstByte, NotZero };
// The answer to 5: the request echoed, or its first value byte with 0 after it.
enum class CoilEcho : uint8_t { Whole, FirstByte };

// What one slave's behaviour is made of, as far as the core serves it.
struct Profile {
    uint32_t functions;  // bit f: data function f served here (1-6, 15, 16, 22, 23)
    uint16_t read_bits_max, read_regs_max, write_bits_max, write_regs_max;
    uint8_t limit_code;  // a read of no values or of more than the limit, a write of more
    CoilOn coil_on;
    CoilEcho coil_echo;
};

constexpr uint32_t Functions(std::initializer_list<uint8_t> list)
{
    uint32_t mask = 0;
    for (uint8_t f : list)
        mask |= 1u << f;
    return mask;
}

// The slaves. Where a row differs from another, the slave's own definition differs.
// Ethernet server: no 22 or 23; the write limits are those of the protocol; a coil takes bit 0
// of the value's first byte and its answer carries that byte alone.
constexpr Profile TCP_SERVER {Functions({1, 2, 3, 4, 5, 6, 15, 16}), READ_BITS_MAX, READ_REGS_MAX,
                              WRITE_BITS_MAX, WRITE_REGS_MAX, ILLEGAL_VALUE, CoilOn::LowBitOfFirstByte,
                              CoilEcho::FirstByte};
// Serial slave on the register image: also mask write (22) and read/write (23); its map
// routines bound writes as reads, to 2000 bits and 125 registers.
constexpr Profile SERIAL_SLAVE {Functions({1, 2, 3, 4, 5, 6, 15, 16, 22, 23}), READ_BITS_MAX, READ_REGS_MAX,
                                READ_BITS_MAX, READ_REGS_MAX, ILLEGAL_VALUE, CoilOn::LowBitOfFirstByte,
                                CoilEcho::Whole};
// Serial slave on an IEC block's areas: as on the register image, without 22 and 23.
constexpr Profile SERIAL_IEC_SLAVE {Functions({1, 2, 3, 4, 5, 6, 15, 16}), READ_BITS_MAX, READ_REGS_MAX,
                                    READ_BITS_MAX, READ_REGS_MAX, ILLEGAL_VALUE, CoilOn::LowBitOfFirstByte,
                                    CoilEcho::Whole};
// IEC runtime's server on its local tables: a read beyond the limits is an address error like a
// read outside the tables; writes are bounded by the byte count alone; any non-zero value
// switches a coil on.
constexpr Profile IEC_SERVER {Functions({1, 2, 3, 4, 5, 6, 15, 16}), READ_BITS_MAX, READ_REGS_MAX, 0xFFFF,
                              0xFFFF, ILLEGAL_ADDRESS, CoilOn::NotZero, CoilEcho::Whole};

// One request of a data function, its fields taken out of the PDU.
struct Request {
    uint8_t function = 0;
    uint16_t address = 0;
    uint16_t quantity = 0;        // 5, 6, 22: 1
    uint16_t value = 0;           // 5, 6: the value field; 22: the AND mask
    uint16_t or_mask = 0;         // 22
    uint16_t write_address = 0;   // 23
    uint16_t write_quantity = 0;  // 23
    const uint8_t* values = nullptr;  // 15, 16, 23: the written values after the byte count
};

// Takes the request apart: 0, SHORT, or the exception to answer (a function not served here:
// ILLEGAL_FUNCTION; a byte count that is not the quantity's, or values missing: ILLEGAL_VALUE; a
// quantity out of the profile's limits: its limit code).
uint8_t Parse(const Profile& profile, std::span<const uint8_t> pdu, Request& request);

// A slave's address map and values. Values cross in the wire's order: bits packed from bit 0 of
// the first byte, registers big-endian. Each answers 0 or the exception code (its map's own for
// an address outside it, LATER from read for a read answered later).
struct Backend {
    void* self;
    uint8_t (*read)(void* self, uint8_t function, uint16_t address, uint16_t quantity, uint8_t* out);
    uint8_t (*write)(void* self, uint8_t function, uint16_t address, uint16_t quantity, const uint8_t* values);
    // Whether the values may be read or written, touching nothing (23 checks both before either).
    uint8_t (*check)(void* self, uint8_t function, uint16_t address, uint16_t quantity, bool write);
};

// Executes a parsed request and builds its answer PDU in `out` (at least ANSWER_MAX bytes; it may
// be the buffer the request lies in); its length, or 0 for a read answered later.
uint32_t Execute(const Profile& profile, const Backend& backend, const Request& request, uint8_t* out);

// The exception answer PDU; its length.
uint32_t ExceptionPdu(uint8_t function, uint8_t code, uint8_t* out);

// Bytes of the values a read of `quantity` answers with.
uint32_t ReadBytes(uint8_t function, uint32_t quantity);

}  // namespace mb
