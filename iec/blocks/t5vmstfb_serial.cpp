// The standard serial blocks: SERIO and SERIO_B move raw bytes on the runtime's serial port;
// MBSLAVERTU, MBSLAVERTUEX and MBSLAVERTUEXD make the application a Modbus RTU slave on it,
// the application's Modbus server answering. Nothing waits: each call sends what the port
// takes and reads what it holds.
#include <cstring>

#include "iec/blocks/t5fbargs.h"
#include "iec/blocks/t5vmstfb.h"
#include "iec/comm/t5mb.h"
#include "iec/comm/t5socket.h"
#include "iec/vm/t5tools.h"

using t5fb::Pins;
using t5fb::Protocol;

namespace {

constexpr uint32_t BUFFER = 256;
constexpr uint32_t CRC = 2;

// A hot start from an image brings back handles of ports closed when the application stopped:
// they are forgotten, never closed. An on-line change keeps them.
bool HandlesSurvive(T5VmDb* db) { return (T5_Status(db)->options & T5OPT_CHANGE) != 0; }

// Run FALSE closes, run TRUE opens a closed port (tried again at each call).
void Port(T5VmDb* db, T5SerialPort* port, bool run, uint16_t settings)
{
    if (!run) {
        if (T5Serial_IsValid(port))
            T5Serial_Close(port);
        T5Serial_Initialize(port);
    } else if (!T5Serial_IsValid(port)) {
        char text[256];
        t5fb::CopyText(db, settings, text);
        T5Serial_Initialize(port);
        T5Serial_Open(port, text);
    }
}

int32_t PortCommands(uint16_t cmd, T5VmDb* db, T5SerialPort* port)
{
    switch (cmd) {
    case T5FBCMD_INITINSTANCE:
        T5Serial_Initialize(port);
        break;
    case T5FBCMD_EXITINSTANCE:
        if (T5Serial_IsValid(port))
            T5Serial_Close(port);
        T5Serial_Initialize(port);
        break;
    case T5FBCMD_HOTRESTART:
        if (!HandlesSurvive(db))
            T5Serial_Initialize(port);
        break;
    default:
        break;
    }
    return 0;
}

// --- the RTU slave ---

struct RtuSlave {
    uint8_t rx[BUFFER];
    uint8_t tx[BUFFER];
    uint16_t held;
    uint16_t request;  // expected request length, 0: none yet
    uint16_t answer;   // expected length as another station's answer, 0: none yet
    uint16_t examined;
    uint16_t toSend;
    uint16_t sent;
    int32_t forMe, good, exceptions, normal, broadcasts, crcErrors;
    T5SerialPort port;
    uint8_t open;
    uint8_t badFrame;  // a frame failed its CRC: its rest is dropped at the line's next silence
};
static_assert(sizeof(RtuSlave) <= 556);

bool CrcGood(const uint8_t* p, uint32_t n)
{
    if (n < 2 + CRC)
        return false;
    const uint16_t crc = T5Tools_Crc16(p, n - CRC);
    return p[n - 2] == static_cast<uint8_t>(crc) && p[n - 1] == static_cast<uint8_t>(crc >> 8);
}

void Drop(RtuSlave* s, uint32_t n)
{
    n = n < s->held ? n : s->held;
    std::memmove(s->rx, s->rx + n, s->held - n);
    s->held = static_cast<uint16_t>(s->held - n);
    s->examined = 0;
    s->request = s->answer = 0;
}

bool RequestCode(uint8_t fn)
{
    return (fn >= 1 && fn <= 8) || (fn >= 15 && fn <= 17) || fn == 23 || fn == 43;
}

// Lengths by the function code: false for a code no frame of this line carries.
bool Lengths(RtuSlave* s, uint8_t fn)
{
    if (fn & 0x80) {
        s->request = 0;
        s->answer = 5;
        return true;
    }
    switch (fn) {
    case 1: case 2: case 3: case 4: s->request = 8, s->answer = 3; return true;
    case 5: case 6: case 8: s->request = 8, s->answer = 8; return true;
    case 15: case 16: s->request = 7, s->answer = 8; return true;
    case 17: s->request = 4, s->answer = 3; return true;
    case 43: s->request = 7, s->answer = 10; return true;
    default: return false;
    }
}

void SendAnswer(RtuSlave* s)
{
    s->sent = static_cast<uint16_t>(s->sent + T5Serial_Send(&s->port, s->toSend - s->sent, s->tx + s->sent));
    if (s->sent >= s->toSend)
        s->toSend = s->sent = 0;
}

// Drops what cannot start a frame for this station: up to a byte equal to the station or 0
// that is followed by a request code or stands last.
void Resync(RtuSlave* s, uint8_t station)
{
    uint32_t k = 1;
    while (k < s->held) {
        if (s->rx[k] == station || s->rx[k] == 0) {
            if (k + 1 == s->held || RequestCode(s->rx[k + 1]))
                break;
            k += 2;
        } else {
            ++k;
        }
    }
    Drop(s, k);
}

// true when a frame was served (one answer per call).
bool Serve(T5VmDb* db, RtuSlave* s, uint16_t station, const char* name)
{
    const uint32_t n = s->request;
    const uint8_t addr = s->rx[0];
    s->badFrame = 0;
    ++s->good;
    if (addr == 0)
        ++s->broadcasts;
    const bool mine = addr == static_cast<uint8_t>(station);
    if (mine)
        ++s->forMe;
    if (!mine && addr != 0) {
        Drop(s, n);
        return false;
    }
    const int k = T5MB_ServeExID(db, s->rx, n - CRC, s->tx, 0, station, name);
    Drop(s, n);
    if (k <= 0 || addr == 0 || static_cast<uint32_t>(k) + CRC > BUFFER)
        return true;
    if (s->tx[1] & 0x80)
        ++s->exceptions;
    else
        ++s->normal;
    const uint16_t crc = T5Tools_Crc16(s->tx, static_cast<uint32_t>(k));
    s->tx[k] = static_cast<uint8_t>(crc);
    s->tx[k + 1] = static_cast<uint8_t>(crc >> 8);
    s->toSend = static_cast<uint16_t>(k + CRC);
    s->sent = 0;
    SendAnswer(s);
    return true;
}

void Examine(T5VmDb* db, RtuSlave* s, uint16_t station, const char* name)
{
    const uint8_t low = static_cast<uint8_t>(station);
    for (int guard = 0; guard < 4 * static_cast<int>(BUFFER); ++guard) {
        if (s->held < 2)
            return;
        if (s->examined < 2) {
            if (!Lengths(s, s->rx[1])) {
                // The code byte becomes the address byte.
                std::memmove(s->rx, s->rx + 1, s->held - 1u);
                --s->held;
                continue;
            }
            s->examined = 2;
        }
        const uint8_t fn = s->rx[1];
        if (s->examined < 3 && s->held >= 3) {
            if ((fn >= 1 && fn <= 4) || fn == 17)
                s->answer = static_cast<uint16_t>(s->rx[2] > 250 ? 0 : s->rx[2] + 5u);
            s->examined = 3;
        }
        if ((fn == 15 || fn == 16) && s->request == 7 && s->held >= 7) {
            const uint32_t total = s->rx[6] + 9u;
            s->request = static_cast<uint16_t>(total > 255 ? 0 : total);
        }
        if (s->request && s->held >= s->request) {
            if (CrcGood(s->rx, s->request)) {
                if (Serve(db, s, station, name))
                    return;
                continue;
            }
            // Nothing of a damaged frame is trusted, least of all the length its answer would
            // have: waiting for up to 255 bytes would leave the slave deaf.
            ++s->crcErrors;
            s->request = s->answer = 0;
            s->badFrame = 1;
        }
        if (s->answer && s->held >= s->answer) {
            if (CrcGood(s->rx, s->answer)) {
                Drop(s, s->answer);
                continue;
            }
            s->answer = 0;
        }
        const bool ahead = (s->request && s->request > s->held) || (s->answer && s->answer > s->held);
        if (ahead)
            return;
        Resync(s, low);
    }
}

int32_t RtuSlaveBlock(uint16_t cmd, T5VmDb* db, void* inst, const uint16_t* args, uint16_t classId, bool ex,
                      bool counters)
{
    auto* s = static_cast<RtuSlave*>(inst);
    switch (cmd) {
    case T5FBCMD_INITINSTANCE:
        std::memset(s, 0, sizeof *s);
        T5Serial_Initialize(&s->port);
        return 0;
    case T5FBCMD_EXITINSTANCE:
        if (T5Serial_IsValid(&s->port))
            T5Serial_Close(&s->port);
        T5Serial_Initialize(&s->port);
        s->open = 0;
        return 0;
    case T5FBCMD_HOTRESTART:
        if (!HandlesSurvive(db))
            T5Serial_Initialize(&s->port);
        s->open = T5Serial_IsValid(&s->port) ? 1 : 0;
        return 0;
    case T5FBCMD_EXECUTE:
        break;
    default:
        return Protocol(cmd, classId, 556, false);
    }
    Pins p(db, args);
    const bool run = p.Bool(0);
    const uint16_t station = static_cast<uint16_t>(p.Dint(2));
    char name[256] = {};
    if (ex)
        t5fb::CopyText(db, p.Word(3), name);
    if (!run) {
        if (s->open && T5Serial_IsValid(&s->port))
            T5Serial_Close(&s->port);
        T5Serial_Initialize(&s->port);
        s->open = 0;
    } else {
        if (!s->open && T5MB_FindServer(db, name)) {
            std::memset(s, 0, sizeof *s);
            T5Serial_Initialize(&s->port);
            char text[256];
            t5fb::CopyText(db, p.Word(1), text);
            s->open = T5Serial_Open(&s->port, text) && T5Serial_IsValid(&s->port) ? 1 : 0;
        }
        if (s->open) {
            if (s->toSend) {
                SendAnswer(s);
            } else {
                const uint32_t got = T5Serial_Receive(&s->port, BUFFER - s->held, s->rx + s->held);
                s->held = static_cast<uint16_t>(s->held + got);
                // A call that finds the line quiet comes after its 3.5-character silence (a
                // cycle is longer than that at the line's rates): a damaged frame has ended,
                // and the next byte starts a frame.
                if (got == 0 && s->badFrame) {
                    Drop(s, s->held);
                    s->badFrame = 0;
                }
                Examine(db, s, station, ex ? name : nullptr);
            }
        }
    }
    const unsigned out = ex ? 4 : 3;
    p.SetBool(out, s->open);
    if (counters) {
        const int32_t values[] = {s->forMe, s->good, s->exceptions, s->normal, s->broadcasts};
        for (unsigned k = 0; k < 5; ++k)
            p.SetDint(out + 1 + k, values[k]);
        // The CRC-error pin is optional: the count word before the arguments tells.
        if (args[-1] > 10)
            p.SetDint(out + 6, s->crcErrors);
    }
    return 0;
}

}  // namespace

int32_t T5stfb_SERIO(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    auto* port = static_cast<T5SerialPort*>(inst);
    if (cmd != T5FBCMD_EXECUTE)
        return cmd >= T5FBCMD_INITINSTANCE && cmd <= T5FBCMD_HOTRESTART ? PortCommands(cmd, db, port)
                                                                       : Protocol(cmd, 21, 4, false);
    const Pins p(db, args, false);
    Port(db, port, p.Bool(0), p.Word(2));
    p.ForceBool(5, false);
    p.ForceBool(6, false);
    T5VMString* in = T5_String(db, p.Word(7));
    if (in) {
        in->len = 0;
        in->text[0] = 0;
    }
    if (T5Serial_IsValid(port)) {
        if (in) {
            const uint32_t n = T5Serial_Receive(port, in->max, in->text);
            if (n) {
                in->len = static_cast<uint8_t>(n);
                in->text[n] = 0;
                p.ForceBool(5, true);
            }
        }
        const T5VMString* out = T5_String(db, p.Word(3));
        if (p.Bool(1) && out && out->len && T5Serial_Send(port, out->len, out->text) == 0)
            p.ForceBool(6, true);
    }
    p.ForceBool(4, T5Serial_IsValid(port));
    return 0;
}

int32_t T5stfb_SERIO_B(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    auto* port = static_cast<T5SerialPort*>(inst);
    if (cmd != T5FBCMD_EXECUTE)
        return cmd >= T5FBCMD_INITINSTANCE && cmd <= T5FBCMD_HOTRESTART ? PortCommands(cmd, db, port)
                                                                       : Protocol(cmd, 55, 4, true);
    const Pins p(db, args, false);
    Port(db, port, p.Bool(0), p.Word(1));
    int32_t sent = 0, received = 0;
    // A negative offset or length is refused like one beyond the buffer.
    auto span = [&](unsigned array, unsigned count, int32_t offset, int32_t length, uint8_t** at) {
        uint32_t room = 0;
        auto* base = static_cast<uint8_t*>(t5fb::Array(db, T5C_USINT, p.Word(array), p.Word(count), &room));
        if (!base || offset < 0 || length <= 0 || static_cast<uint32_t>(offset) >= room ||
            static_cast<uint64_t>(offset) + static_cast<uint32_t>(length) > room)
            return false;
        *at = base + offset;
        return true;
    };
    if (T5Serial_IsValid(port)) {
        uint8_t* at = nullptr;
        const int32_t length = p.Dint(5), max = p.Dint(9);
        if (span(2, 3, p.Dint(4), length, &at))
            sent = static_cast<int32_t>(T5Serial_Send(port, static_cast<uint32_t>(length), at));
        if (span(6, 7, p.Dint(8), max, &at))
            received = static_cast<int32_t>(T5Serial_Receive(port, static_cast<uint32_t>(max), at));
    }
    p.ForceBool(10, T5Serial_IsValid(port));
    p.ForceDint(11, sent);
    p.ForceDint(12, received);
    return 0;
}

int32_t T5stfb_MBSLAVERTU(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return RtuSlaveBlock(cmd, db, inst, args, 39, false, false);
}

int32_t T5stfb_MBSLAVERTUEX(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return RtuSlaveBlock(cmd, db, inst, args, 48, true, false);
}

int32_t T5stfb_MBSLAVERTUEXD(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return RtuSlaveBlock(cmd, db, inst, args, 56, true, true);
}
