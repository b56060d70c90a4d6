// What the serial Modbus files share: the layout of a register or bit area as the frame engine
// walks it, and the answer path of the slave.
#pragma once

#include <cstdint>

#include "core/hdisk.h"
#include "core/iec_access.h"
#include "core/modbus_pdu.h"
#include "serial/modbus.h"

// The most one request may name: what a frame of 256 bytes carries.
constexpr uint32_t kMbBitsMax = mb::READ_BITS_MAX, kMbWordsMax = mb::READ_REGS_MAX;

// IEC variables stand in for the register image.
inline bool MbIecMode() { return ValtrixRuntime && valtrix_variables_enumerateded; }

// A run of registers or bits: packed bits from a bit offset (register image), or one byte per
// BOOL (IEC); registers are 16-bit little-endian words `stride` bytes apart (4 for the 32-bit
// elements of an IEC area, whose low word they are).
struct MbArea {
    uint8_t* p = nullptr;
    uint8_t bit = 0;
    uint8_t stride = 2;
    bool bools = false;

    bool Bit(uint32_t i) const
    {
        if (bools)
            return p[i] != 0;
        const uint32_t k = bit + i;
        return (p[k / 8] >> (k % 8)) & 1;
    }
    void SetBit(uint32_t i, bool on) const
    {
        if (bools) {
            p[i] = on ? 1 : 0;
            return;
        }
        const uint32_t k = bit + i;
        const uint8_t m = static_cast<uint8_t>(1u << (k % 8));
        p[k / 8] = on ? static_cast<uint8_t>(p[k / 8] | m) : static_cast<uint8_t>(p[k / 8] & ~m);
    }
    uint16_t Word(uint32_t i) const { return static_cast<uint16_t>(p[stride * i] | p[stride * i + 1] << 8); }
    void SetWord(uint32_t i, uint16_t v) const
    {
        p[stride * i] = static_cast<uint8_t>(v);
        p[stride * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    // n bits from bit 0 of the first wire byte on, and back; wire bits beyond n are 0.
    void BitsToWire(uint8_t* wire, uint32_t n) const
    {
        for (uint32_t j = 0; j < (n + 7) / 8; ++j)
            wire[j] = 0;
        for (uint32_t i = 0; i < n; ++i)
            if (Bit(i))
                wire[i / 8] = static_cast<uint8_t>(wire[i / 8] | 1u << (i % 8));
    }
    void BitsFromWire(const uint8_t* wire, uint32_t n) const
    {
        for (uint32_t i = 0; i < n; ++i)
            SetBit(i, (wire[i / 8] >> (i % 8)) & 1);
    }
};

// The frame engine's port, as the index of its control block.
inline ModbusPcb& MbPcbOf(const ModbusFrameEngine* e) { return pcb[e->port & 1]; }

// Sends the frame held in the engine (length bytes) at once: the slave's answers and the
// master's requests.
inline void MbSend(ModbusFrameEngine* e) { MOD_SendException(e, nullptr, e->length); }
