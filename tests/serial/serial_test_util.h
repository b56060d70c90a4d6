// Shared by the serial subsystem's tests: a user port whose driver runs in intercept mode (what
// the engines send collects in the driver's transmit ring, what a test stuffs arrives as if
// received), Modbus frames with their CRC or LRC, and register access by name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "drivers/sci.h"
#include "test_root.h"

namespace serialtest {

using Bytes = std::vector<uint8_t>;

inline Bytes WithCrc(Bytes f)
{
    const uint16_t crc = crc16(f.data(), f.size());
    f.push_back(static_cast<uint8_t>(crc));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    return f;
}

inline std::string Ascii(const Bytes& f)
{
    static const char* hex = "0123456789ABCDEF";
    std::string s = ":";
    uint8_t lrc = 0;
    for (uint8_t b : f) {
        s += hex[b >> 4];
        s += hex[b & 15];
        lrc = static_cast<uint8_t>(lrc + b);
    }
    lrc = static_cast<uint8_t>(-lrc);
    s += hex[lrc >> 4];
    s += hex[lrc & 15];
    return s + "\r\n";
}

// Port `port` with protocol nibble `protocol`, its driver in intercept mode.
inline void InterceptPort(int port, uint8_t protocol)
{
    Vcomm_Drv[port].OpenMode->protocol = protocol;
    Vcomm_Drv[port].SetIntrcpt(1);
}

inline void Stuff(int port, const Bytes& bytes)
{
    for (uint8_t b : bytes)
        Vcomm_Drv[port].StuffRx(b);
}
inline void Stuff(int port, const std::string& bytes) { Stuff(port, Bytes(bytes.begin(), bytes.end())); }

// Everything the port has sent since the last call.
inline Bytes Sent(int port)
{
    Bytes out;
    uint8_t b;
    while (Vcomm_Drv[port].DrainTx(&b))
        out.push_back(b);
    return out;
}
inline std::string SentText(int port)
{
    Bytes b = Sent(port);
    return std::string(b.begin(), b.end());
}

// Image positions by register kind, 1-based as the programs name them.
inline uint8_t* RegPtr(PlcRegType t, uint32_t n) { return Region_Bytes(t) + 2 * (n - 1); }
inline uint16_t RegGet(PlcRegType t, uint32_t n) { return static_cast<uint16_t>(RegPtr(t, n)[0] | RegPtr(t, n)[1] << 8); }
inline void RegSet(PlcRegType t, uint32_t n, uint16_t v)
{
    RegPtr(t, n)[0] = static_cast<uint8_t>(v);
    RegPtr(t, n)[1] = static_cast<uint8_t>(v >> 8);
}
inline bool BitGet(PlcRegType t, uint32_t n) { return (Region_Bytes(t)[(n - 1) / 8] >> ((n - 1) % 8)) & 1; }
inline void BitSet(PlcRegType t, uint32_t n, bool on)
{
    uint8_t& b = Region_Bytes(t)[(n - 1) / 8];
    const uint8_t m = static_cast<uint8_t>(1u << ((n - 1) % 8));
    b = on ? static_cast<uint8_t>(b | m) : static_cast<uint8_t>(b & ~m);
}
// Word reference of register n of a word region.
inline uint32_t WordRef(PlcRegType t, uint32_t n) { return plc_regions[t].first + 16 * (n - 1); }
inline uint32_t BitRef(PlcRegType t, uint32_t n) { return plc_regions[t].first + (n - 1); }

}  // namespace serialtest
