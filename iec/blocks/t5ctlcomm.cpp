// The controller's user-port and modem blocks for IEC applications: each call turns the block's
// operands into the argument record of a user-port service and hands it the enable value; the
// services keep the ports' state. Buffers travel to the services as 32-bit offsets into the
// application's database, which the resolver installed here turns back into memory only when
// the whole span lies in one of the variable segments.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/util.h"
#include "iec/blocks/t5ctlblocks.h"
#include "iec/blocks/t5fbargs.h"
#include "iec/vm/t5vm.h"
#include "serial/modbus.h"
#include "serial/modem.h"
#include "serial/talk.h"

using t5fb::Pins;

namespace {

constexpr unsigned VARIABLE_SEGMENTS[] = {T5SEG_DATA8, T5SEG_DATA16, T5SEG_DATA32, T5SEG_DATA64, T5SEG_TIME,
                                          T5SEG_CTSEG};

uint8_t* Resolve(uint32_t address, uint32_t bytes)
{
    T5VmDb* db = pDB;
    if (!db)
        return nullptr;
    for (unsigned seg : VARIABLE_SEGMENTS) {
        const T5DbTable& t = db->table[seg];
        const uint64_t size = t.rawSize ? t.rawSize : static_cast<uint64_t>(t.elemSize) * t.capacity;
        if (address >= t.data && static_cast<uint64_t>(address) + bytes <= t.data + size)
            return T5_DbBytes(db) + address;
    }
    return nullptr;
}

// Installed with the blocks: the services reach no IEC memory before.
const bool resolver_installed = (T5TalkAddress = Resolve, true);

// The offset of memory in the database as the services' two words, high word first.
void Offset(T5VmDb* db, const void* p, uint16_t words[2])
{
    const uint32_t v = p ? static_cast<uint32_t>(static_cast<const uint8_t*>(p) - T5_DbBytes(db)) : 0;
    words[0] = static_cast<uint16_t>(v >> 16);
    words[1] = static_cast<uint16_t>(v);
}

int16_t* IntVar(T5VmDb* db, uint16_t index)
{
    return index < db->table[T5SEG_DATA16].capacity ? reinterpret_cast<int16_t*>(T5_Seg(db, T5SEG_DATA16)) + index
                                                    : nullptr;
}

int32_t NoInstance(uint16_t cmd) { return cmd == T5FBCMD_CANANYTYPE ? 1 : 0; }

// The open and close blocks' status: TRUE once an enabled call is answered, FALSE once a
// disabled one is refused; otherwise it stays.
void PortStatus(const Pins& p, unsigned k, bool enable, int answer)
{
    if (enable && answer)
        p.ForceBool(k, true);
    else if (!enable && !answer)
        p.ForceBool(k, false);
}

uint8_t BaudIndex(int32_t baud)
{
    static const int32_t rates[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 14400, 28800, 10400};
    for (uint8_t i = 0; i < std::size(rates); ++i)
        if (rates[i] == baud)
            return i;
    return static_cast<uint8_t>(baud);
}

TalkOpenRequest talk_open[2];
uint16_t talk_close[2];

bool UserPort(int32_t port) { return port == 0 || port == 1; }

// The modem blocks' records, one per block type.
enum ModemBlock { INIT, DIAL, GPRS, GPRS_S, ANSWER, MODEM_BLOCKS };
TalkModemRequest modem_request[MODEM_BLOCKS];

constexpr uint32_t INIT_TEXT_MAX = 49, DIAL_TEXT_MAX = 29, GPRS_BYTES = 10, RINGS_MAX = 22;

int32_t Modem(uint16_t cmd, T5VmDb* db, const uint16_t* args, ModemBlock block)
{
    if (cmd != T5FBCMD_EXECUTE)
        return NoInstance(cmd);
    const Pins p(db, args, false);
    const int32_t port = p.Dint(1);
    if (!UserPort(port))
        return 0;
    TalkModemRequest& r = modem_request[block];
    std::memset(&r, 0, sizeof r);
    r.port = static_cast<uint16_t>(port);
    r.kind = block == INIT ? MODEM_KIND_INIT : block == ANSWER ? MODEM_KIND_ANSWER : MODEM_KIND_DIAL;
    const unsigned statusPin = block == INIT || block == ANSWER ? 3 : 4;
    int16_t* status = IntVar(db, p.Word(statusPin));
    if (!status)
        return 0;
    r.status = static_cast<uint16_t>(*status);
    auto text = [&](uint8_t* at, const char* s, uint32_t n) { std::memcpy(at, s, n), at[n] = 0; };
    switch (block) {
    case INIT: {
        const T5VMString* s = T5_String(db, p.Word(2));
        const uint32_t n = s ? std::min<uint32_t>(s->len, INIT_TEXT_MAX) : 0;
        PutLe16(r.data, static_cast<uint16_t>(n));
        text(r.data + 2, s ? s->text : "", n);
        break;
    }
    case DIAL:
    case GPRS_S: {
        const T5VMString* s = T5_String(db, p.Word(3));
        const uint32_t n = s ? std::min<uint32_t>(s->len, DIAL_TEXT_MAX) : 0;
        PutLe16(r.data, static_cast<uint16_t>(p.Int(2)));
        PutLe16(r.data + 2, static_cast<uint16_t>(n));
        text(r.data + 4, s ? s->text : "", n);
        break;
    }
    case GPRS: {
        uint32_t elements;
        const auto* a = static_cast<const uint8_t*>(t5fb::Array(db, T5C_DINT, p.Word(3), p.Word(4), &elements));
        // The address text takes ten bytes of the array: a shorter array is refused.
        if (!a || elements * 4 < GPRS_BYTES)
            return 0;
        PutLe16(r.data, static_cast<uint16_t>(p.Int(2)));
        PutLe16(r.data + 2, GPRS_BYTES);
        const uint32_t n = static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(a), GPRS_BYTES));
        std::memcpy(r.data + 4, a, n);
        break;
    }
    case ANSWER:
        PutLe16(r.data, static_cast<uint16_t>(std::clamp<int32_t>(p.Dint(2), 0, RINGS_MAX)));
        break;
    default: return 0;
    }
    T5TalkModem(&r, p.Bool(0));
    *status = static_cast<int16_t>(r.status);
    return 0;
}

// Send and receive: enable 0, port 1, count 2, USINT array 3 and its count 4, INT status 5. A
// count beyond the array is refused: the service is not called.
int32_t Transfer(uint16_t cmd, T5VmDb* db, const uint16_t* args, bool send)
{
    if (cmd != T5FBCMD_EXECUTE)
        return NoInstance(cmd);
    const Pins p(db, args, false);
    const int32_t port = p.Dint(1);
    const int16_t count = p.Int(2);
    uint32_t elements;
    void* a = t5fb::Array(db, T5C_USINT, p.Word(3), p.Word(4), &elements);
    int16_t* progress = IntVar(db, p.Word(5));
    if (!UserPort(port) || !a || !progress || count < 0 || static_cast<uint32_t>(count) > elements)
        return 0;
    TalkTransfer t {};
    t.port = static_cast<uint16_t>(port);
    t.count = static_cast<uint16_t>(count);
    Offset(db, a, t.buffer);
    Offset(db, progress, t.progress);
    if (send)
        T5TalkSend(&t, p.Bool(0));
    else
        T5TalkReceive(&t, p.Bool(0));
    return 0;
}

}  // namespace

// Pins: enable 0, port 1, baud 2, parity 3, data bits 4, stop bits 5, flow 6, protocol 7,
// options 8, status 9.
int32_t OPENCOMM(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    if (cmd != T5FBCMD_EXECUTE)
        return NoInstance(cmd);
    const Pins p(db, args, false);
    const int32_t port = p.Dint(1);
    if (!UserPort(port))
        return 0;
    const int32_t data = p.Dint(4), stop = p.Dint(5);
    const uint8_t protocol = static_cast<uint8_t>(p.Dint(7) & 0x0F);
    t5protocol = protocol;
    TalkOpenRequest& r = talk_open[port];
    r.port = static_cast<uint16_t>(port);
    r.mode[0] = BaudIndex(p.Dint(2));
    r.mode[1] = static_cast<uint8_t>(p.Dint(3));
    r.mode[2] = data == 7 ? 2 : data == 8 ? 3 : static_cast<uint8_t>(data);
    r.mode[3] = stop == 1 ? 0 : stop == 2 ? 1 : static_cast<uint8_t>(stop);
    r.mode[4] = static_cast<uint8_t>(p.Dint(6));
    r.mode[5] = static_cast<uint8_t>(p.Dint(8) << 4 | protocol);
    const bool enable = p.Bool(0);
    PortStatus(p, 9, enable, T5TalkOpen(&r, enable));
    return 0;
}

// Pins: enable 0, INT array 1 and its count 2, status 3.
int32_t OPENCOMMREG(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    if (cmd != T5FBCMD_EXECUTE)
        return NoInstance(cmd);
    const Pins p(db, args, false);
    uint32_t n;
    const void* a = t5fb::Array(db, T5C_INT, p.Word(1), p.Word(2), &n);
    if (!a || n < 8)
        return 0;
    auto e = [&](uint32_t k) { return t5fb::GetInt(a, k); };
    if (!UserPort(e(0)) || e(1) < 0 || e(1) > 12 || (e(3) != 2 && e(3) != 3) || (e(4) != 0 && e(4) != 1)) {
        p.ForceBool(3, false);
        return 0;
    }
    TalkOpenRequest r {};
    r.port = static_cast<uint16_t>(e(0));
    r.mode[0] = static_cast<uint8_t>(e(1));
    r.mode[1] = static_cast<uint8_t>(e(2));
    r.mode[2] = static_cast<uint8_t>(e(3));
    r.mode[3] = static_cast<uint8_t>(e(4));
    r.mode[4] = static_cast<uint8_t>(e(5));
    r.mode[5] = static_cast<uint8_t>((e(7) & 0x0F) << 4 | (e(6) & 0x0F));
    const bool enable = p.Bool(0);
    PortStatus(p, 3, enable, T5TalkOpen(&r, enable));
    return 0;
}

// Pins: enable 0, port 1, status 2.
int32_t CLOSECOMM(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    if (cmd != T5FBCMD_EXECUTE)
        return NoInstance(cmd);
    const Pins p(db, args, false);
    const int32_t port = p.Dint(1);
    if (!UserPort(port))
        return 0;
    talk_close[port] = static_cast<uint16_t>(port);
    const bool enable = p.Bool(0);
    PortStatus(p, 2, enable, T5TalkClose(&talk_close[port], enable));
    return 0;
}

int32_t SENDCOMM(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args) { return Transfer(cmd, db, args, true); }
int32_t RCVCOMM(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args) { return Transfer(cmd, db, args, false); }

int32_t MODEMSENDINIT(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args) { return Modem(cmd, db, args, INIT); }
int32_t MODEMAUTODIAL(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args) { return Modem(cmd, db, args, DIAL); }
int32_t GPRSCONNECT(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args) { return Modem(cmd, db, args, GPRS); }
int32_t GPRSCONNECTS(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args) { return Modem(cmd, db, args, GPRS_S); }
int32_t MODEMAUTOANSWER(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args) { return Modem(cmd, db, args, ANSWER); }
