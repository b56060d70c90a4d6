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

using t5fb::NoInstance;
using t5fb::Pins;
using t5fb::Run;

TalkOpenRequest talk_open[2];
uint16_t talk_close[2];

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

bool UserPort(int32_t port) { return port == 0 || port == 1; }

// The modem blocks' records, one per block type.
enum ModemBlock { INIT, DIAL, GPRS, GPRS_S, ANSWER, MODEM_BLOCKS };
TalkModemRequest modem_request[MODEM_BLOCKS];

constexpr uint32_t INIT_TEXT_MAX = 49, DIAL_TEXT_MAX = 29, GPRS_BYTES = 10, RINGS_MAX = 22;

int32_t Modem(uint16_t cmd, T5VmDb* db, const uint16_t* args, ModemBlock block)
{
    return Run(cmd, db, args, [&](const Pins& p) {
        const int32_t port = p.Dint(1);
        if (!UserPort(port))
            return;
        TalkModemRequest& r = modem_request[block];
        std::memset(&r, 0, sizeof r);
        r.port = static_cast<uint16_t>(port);
        r.kind = block == INIT ? MODEM_KIND_INIT : block == ANSWER ? MODEM_KIND_ANSWER : MODEM_KIND_DIAL;
        const unsigned statusPin = block == INIT || block == ANSWER ? 3 : 4;
        int16_t* status = IntVar(db, p.Word(statusPin));
        if (!status)
            return;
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
                return;
            PutLe16(r.data, static_cast<uint16_t>(p.Int(2)));
            PutLe16(r.data + 2, GPRS_BYTES);
            const uint32_t n = static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(a), GPRS_BYTES));
            std::memcpy(r.data + 4, a, n);
            break;
        }
        case ANSWER:
            PutLe16(r.data, static_cast<uint16_t>(std::clamp<int32_t>(p.Dint(2), 0, RINGS_MAX)));
            break;
        default: return;
        }
        T5TalkModem(&r, p.Bool(0));
        *status = static_cast<int16_t>(r.status);
    });
}

// Send and receive: enable 0, port 1, count 2, USINT array 3 and its count 4, INT status 5. A
// count beyond the array is refused: the service is not called.
int32_t Transfer(uint16_t cmd, T5VmDb* db, const uint16_t* args, bool send)
{
    return Run(cmd, db, args, [&](const Pins& p) {
        const int32_t port = p.Dint(1);
        const int16_t count = p.Int(2);
        uint32_t elements;
        void* a = t5fb::Array(db, T5C_USINT, p.Word(3), p.Word(4), &elements);
        int16_t* progress = IntVar(db, p.Word(5));
        if (!UserPort(port) || !a || !progress || count < 0 || static_cast<uint32_t>(count) > elements)
            return;
        TalkTransfer t {};
        t.port = static_cast<uint16_t>(port);
        t.count = static_cast<uint16_t>(count);
        Offset(db, a, t.buffer);
        Offset(db, progress, t.progress);
        if (send)
            T5TalkSend(&t, p.Bool(0));
        else
            T5TalkReceive(&t, p.Bool(0));
    });
}

}  // namespace

// Pins: enable 0, port 1, baud 2, parity 3, data bits 4, stop bits 5, flow 6, protocol 7,
// options 8, status 9.
int32_t OPENCOMM(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [&](const Pins& p) {
        const int32_t port = p.Dint(1);
        if (!UserPort(port))
            return;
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
    });
}

// Pins: enable 0, INT array 1 and its count 2, status 3.
int32_t OPENCOMMREG(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [&](const Pins& p) {
        uint32_t n;
        const void* a = t5fb::Array(db, T5C_INT, p.Word(1), p.Word(2), &n);
        if (!a || n < 8)
            return;
        auto e = [&](uint32_t k) { return t5fb::GetInt(a, k); };
        if (!UserPort(e(0)) || e(1) < 0 || e(1) > 12 || (e(3) != 2 && e(3) != 3) || (e(4) != 0 && e(4) != 1)) {
            p.ForceBool(3, false);
            return;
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
    });
}

// Pins: enable 0, port 1, status 2.
int32_t CLOSECOMM(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [&](const Pins& p) {
        const int32_t port = p.Dint(1);
        if (!UserPort(port))
            return;
        talk_close[port] = static_cast<uint16_t>(port);
        const bool enable = p.Bool(0);
        PortStatus(p, 2, enable, T5TalkClose(&talk_close[port], enable));
    });
}

int32_t SENDCOMM(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args) { return Transfer(cmd, db, args, true); }
int32_t RCVCOMM(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args) { return Transfer(cmd, db, args, false); }

int32_t MODEMSENDINIT(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args) { return Modem(cmd, db, args, INIT); }
int32_t MODEMAUTODIAL(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args) { return Modem(cmd, db, args, DIAL); }
int32_t GPRSCONNECT(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args) { return Modem(cmd, db, args, GPRS); }
int32_t GPRSCONNECTS(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args) { return Modem(cmd, db, args, GPRS_S); }
int32_t MODEMAUTOANSWER(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args) { return Modem(cmd, db, args, ANSWER); }

// ---- serial Modbus ----------------------------------------------------------------------------

namespace {

// What the blocks keep: the record the engine works on, the status and work words it writes,
// and the port and station the engine was started with, so that the block can withdraw it.
struct SlaveInstance {
    ModbusSlaveMap map;
    uint16_t status;
    uint16_t work;
    uint16_t extended;  // the extended slave's command word: the length of its user frame
    uint16_t port;
    uint16_t station;
    uint8_t enable;
};

struct MasterInstance {
    ModbusBlockRequest request;
    uint16_t status;
    uint8_t trigger[2];  // the engine's trigger word: the trigger, then a zero byte
    uint16_t port;
    uint8_t enable;
};

const uint8_t* Record(const SlaveInstance* in) { return reinterpret_cast<const uint8_t*>(&in->map); }
const uint8_t* Record(const MasterInstance* in) { return reinterpret_cast<const uint8_t*>(&in->request); }

template <class Instance>
int32_t ModbusAnswer(uint16_t cmd, Instance* in, uint16_t station)
{
    switch (cmd) {
    case T5FBCMD_INSTSIZE: return sizeof(Instance);
    case T5FBCMD_CANANYTYPE: return 1;
    case T5FBCMD_INITINSTANCE:
        if (in)
            std::memset(in, 0, sizeof *in);
        return 0;
    case T5FBCMD_EXITINSTANCE:
        // The engine keeps addresses into this instance and the application's arrays: it is
        // stopped before they go, when it still works for this instance.
        if (in && in->enable && in->port < 2 && pcb[in->port].setup.second == Record(in)) {
            TalkModbusArgs a {};
            a.port = in->port;
            a.station = station;
            T5_TalkModbus(&a, 0);
            in->enable = 0;
        }
        return 0;
    default: return 0;
    }
}

// A register area of the block's type: 16-bit INT (width 1) or 32-bit DINT and REAL (width 2,
// two registers each). False for any other type.
bool RegisterArea(T5VmDb* db, uint16_t type, uint16_t index, uint16_t count, uint8_t** p, uint32_t* registers)
{
    if (type != T5C_INT && type != T5C_DINT && type != T5C_REAL)
        return false;
    uint32_t n;
    *p = static_cast<uint8_t*>(t5fb::Array(db, type, index, count, &n));
    *registers = type == T5C_INT ? n : 2 * n;
    return true;
}

// Slave pins from `k`: four areas (array and count each), then the status output. The extended
// slave (`extended`) has its command word at pin 5 and its user frame's area at pins 6-7.
int32_t Slave(T5VmDb* db, SlaveInstance* in, const uint16_t* args, unsigned k, bool extended)
{
    const Pins p(db, args, false);
    const uint16_t type = p.Word(0);
    const int32_t port = p.Dint(2);
    const int16_t station = p.Int(3);
    // Checked before anything is written for the engine.
    if (!UserPort(port) || station < 1 || station > 247)
        return 0;
    ModbusSlaveMap m {};
    m.inputs = static_cast<uint8_t*>(t5fb::Array(db, T5C_USINT, p.Word(k), p.Word(k + 1), &m.input_count));
    m.coils = static_cast<uint8_t*>(t5fb::Array(db, T5C_USINT, p.Word(k + 2), p.Word(k + 3), &m.coil_count));
    if (!RegisterArea(db, type, p.Word(k + 4), p.Word(k + 5), &m.input_regs, &m.input_reg_count) ||
        !RegisterArea(db, type, p.Word(k + 6), p.Word(k + 7), &m.holding_regs, &m.holding_reg_count))
        return 0;
    m.width = type == T5C_INT ? 1 : 2;
    if (extended) {
        uint32_t elements = 0;
        m.frame = static_cast<uint8_t*>(t5fb::Array(db, type, p.Word(6), p.Word(7), &elements));
        m.frame_bytes = m.frame ? elements * (type == T5C_INT ? 2 : 4) : 0;
    }
    // An area that is not there serves nothing.
    if (!m.inputs) m.input_count = 0;
    if (!m.coils) m.coil_count = 0;
    if (!m.input_regs) m.input_reg_count = 0;
    if (!m.holding_regs) m.holding_reg_count = 0;
    in->map = m;
    // Read by the engine at its step in this call: a length of 1..255 sends the user frame.
    in->extended = extended ? static_cast<uint16_t>(p.Int(5)) : 0;
    const bool enable = p.Bool(1);
    if (in->enable && (in->port != port || in->station != station)) {
        // The engine runs for other settings: stopped first.
        ModbusAnswer(T5FBCMD_EXITINSTANCE, in, in->station);
    }
    in->enable = enable;
    in->port = static_cast<uint16_t>(port);
    in->station = static_cast<uint16_t>(station);
    TalkModbusArgs a {};
    a.port = static_cast<uint16_t>(port);
    a.station = static_cast<uint16_t>(station);
    a.timeout = static_cast<uint16_t>(p.Int(4));
    a.command = reinterpret_cast<uint8_t*>(extended ? &in->extended : &in->work);
    a.second = reinterpret_cast<uint8_t*>(&in->map);
    a.status = reinterpret_cast<uint8_t*>(&in->status);
    if (!T5_TalkModbus(&a, enable)) {
        in->status = 0;
        p.ForceInt(k + 8, 0);
    } else {
        // The user frame's bits (0x100 sent, 0x200 too long, 0x400 busy) lie above the low byte.
        p.ForceInt(k + 8, static_cast<int16_t>(extended ? in->status : in->status & 0xFF));
    }
    return 0;
}

bool BitFunction(int16_t fn) { return fn == 1 || fn == 2 || fn == 5 || fn == 15 || fn == 7; }
bool RegisterFunction(int16_t fn)
{
    return fn == 3 || fn == 4 || fn == 6 || fn == 8 || fn == 16 || fn == 22 || fn == 23 || fn == 65;
}

// One master call: parameters at pin 5 (array and count), the data array of `type` at pin
// `data`, the status at pin `status`. The request is refused unless its offset lies in the data
// and is clipped so that it ends there.
int32_t Master(T5VmDb* db, MasterInstance* in, const uint16_t* args, uint16_t type, unsigned data, unsigned status,
               bool by_function)
{
    const Pins p(db, args, false);
    const int32_t port = p.Dint(2);
    uint32_t n;
    const void* param = t5fb::Array(db, T5C_INT, p.Word(5), p.Word(6), &n);
    if (!UserPort(port) || !param || n < 6)
        return 0;
    const int16_t fn = t5fb::GetInt(param, 1);
    uint16_t width;
    if (by_function && !BitFunction(fn) && !RegisterFunction(fn))
        return 0;
    switch (type) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: width = 0; break;
    case T5C_INT: case T5C_UINT: width = 1; break;
    case T5C_DINT: case T5C_REAL: width = 2; break;
    default: return 0;
    }
    uint32_t elements;
    auto* d = static_cast<uint8_t*>(t5fb::Array(db, type, p.Word(data), p.Word(data + 1), &elements));
    if (!d)
        return 0;
    const uint32_t bytes = elements * (width == 0 ? 1 : width == 1 ? 2 : 4);
    const uint32_t offset = static_cast<uint16_t>(t5fb::GetInt(param, 5));
    // The engine's units: one byte per bit for bit functions, else registers from an element
    // index, a 32-bit element taking one (its low word, four bytes on).
    uint32_t room = 0;
    if (BitFunction(fn))
        room = offset < bytes ? bytes - offset : 0;
    else if (width == 2)
        room = offset < elements ? elements - offset : 0;
    else
        room = offset < bytes / 2 ? bytes / 2 - offset : 0;
    if (room == 0)
        return 0;
    ModbusBlockRequest& r = in->request;
    r.station = static_cast<uint16_t>(t5fb::GetInt(param, 0));
    r.function = static_cast<uint16_t>(fn);
    r.address = static_cast<uint16_t>(t5fb::GetInt(param, 2));
    r.count = static_cast<uint16_t>(std::min<uint32_t>(static_cast<uint16_t>(std::max<int16_t>(t5fb::GetInt(param, 3), 0)), room));
    r.data = d;
    r.index = static_cast<uint16_t>(offset);
    r.width = width;
    const bool enable = p.Bool(1);
    if (in->enable && in->port != port)
        ModbusAnswer(T5FBCMD_EXITINSTANCE, in, 0);
    in->enable = enable;
    in->port = static_cast<uint16_t>(port);
    in->trigger[0] = p.Bool(4);
    in->trigger[1] = 0;
    TalkModbusArgs a {};
    a.port = static_cast<uint16_t>(port);
    a.station = 0;
    a.timeout = static_cast<uint16_t>(p.Int(3));
    a.command = in->trigger;
    a.second = reinterpret_cast<uint8_t*>(&in->request);
    a.status = reinterpret_cast<uint8_t*>(&in->status);
    if (!T5_TalkModbus(&a, enable))
        in->status = 0;
    p.ForceInt(status, static_cast<int16_t>(in->status));
    return 0;
}

}  // namespace

int32_t MODBUSMAPSLAVE(uint16_t cmd, T5VmDb* db, void*, void* instance, const uint16_t* args)
{
    auto* in = static_cast<SlaveInstance*>(instance);
    if (cmd != T5FBCMD_EXECUTE)
        return ModbusAnswer(cmd, in, in ? in->station : 1);
    return Slave(db, in, args, 5, false);
}

// Pins: type 0, enable 1, port 2, station 3, time-out 4, extended word 5, extended array 6 and
// its count 7, the four areas from 8, status 16. The extended word is the slave's command word:
// while it holds 1..255 that many bytes of the extended array go out once as a user frame (with
// its CRC or LRC); the slave serves its four areas throughout.
int32_t MODBUSMAPEXTEND(uint16_t cmd, T5VmDb* db, void*, void* instance, const uint16_t* args)
{
    auto* in = static_cast<SlaveInstance*>(instance);
    if (cmd != T5FBCMD_EXECUTE)
        return ModbusAnswer(cmd, in, in ? in->station : 1);
    return Slave(db, in, args, 8, true);
}

// Pins: type 0, enable 1, port 2, time-out 3, trigger 4, parameters 5-6, bit data 7-8,
// register data 9-10, status 11.
int32_t OLDUSERSMASTER(uint16_t cmd, T5VmDb* db, void*, void* instance, const uint16_t* args)
{
    auto* in = static_cast<MasterInstance*>(instance);
    if (cmd != T5FBCMD_EXECUTE)
        return ModbusAnswer(cmd, in, 0);
    const Pins p(db, args, false);
    uint32_t n;
    const void* param = t5fb::Array(db, T5C_INT, p.Word(5), p.Word(6), &n);
    if (!param || n < 6)
        return 0;
    const int16_t fn = t5fb::GetInt(param, 1);
    if (BitFunction(fn))
        return Master(db, in, args, T5C_USINT, 7, 11, true);
    const uint16_t type = p.Word(0);
    if (type != T5C_INT && type != T5C_DINT && type != T5C_REAL)
        return 0;
    return Master(db, in, args, type, 9, 11, true);
}

// Pins: type 0, enable 1, port 2, time-out 3, trigger 4, parameters 5-6, data 7-8, status 9.
int32_t MODBUSDOREQUEST(uint16_t cmd, T5VmDb* db, void*, void* instance, const uint16_t* args)
{
    auto* in = static_cast<MasterInstance*>(instance);
    if (cmd != T5FBCMD_EXECUTE)
        return ModbusAnswer(cmd, in, 0);
    return Master(db, in, args, Pins(db, args, false).Word(0), 7, 9, false);
}
