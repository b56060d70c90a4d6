/*
 * Runs the user serial ports' open, close, send, receive, modem and Modbus requests from ladder
 * instructions and IEC blocks through one shared service per action. The ladder entry points read
 * their operands through WithOperands, turn references into pointers into plc_reg and call
 * OpenService, CloseService, TransferService, ModemService or ModbusService. The T5 entry points
 * resolve their record's addresses and call the same services. Open, close, modem and Modbus work
 * by edges of enable: a latch in the port's Talk record marks the rising edge that did the setup,
 * and the falling edge undoes it. Owner keys keep a second open or close instruction off a latch
 * it does not hold, and TalkInit or Talk_PowerUp resets the records.
 */
#include "serial/talk.h"

#include <algorithm>
#include <cstring>

#include "core/command.h"
#include "core/plc_regs.h"
#include "core/util.h"
#include "drivers/sci.h"
#include "ladder/logic.h"
#include "ladder/logic_internal.h"
#include "serial/modbus.h"
#include "serial/modem.h"

TalkPortRecord Talk[2];
uint8_t TalkOverride[2] = {};
uint8_t TalkModemProtect = 0;
uint8_t* (*T5TalkAddress)(uint32_t address, uint32_t bytes) = nullptr;

namespace {

// First operand words that select TalkOpen's register form instead of an inline port and mode;
// 0x6000 adds an offset read from the first register.
constexpr uint16_t kRegisterOpen = 0x4000, kRegisterOpenOffset = 0x6000;
constexpr uint16_t kOpenWords = 4;
constexpr uint16_t kExtension = 1023;
// Bits of Vcomm_Lock checked on the programming port: open is refused by the bit of value 2 alone,
// close by either bit of 3.
constexpr uint32_t kLockAny = 3, kLockComm = 2;
// A dial text length at or above this makes TalkModem skip no inline text words.
constexpr uint16_t kModemRegisterText = 1024;
constexpr uint32_t kMasterRequestBytes = sizeof(ModbusMasterRequest);

// Register-form opens keep their settings here; the record is also their owner identity.
alignas(2) uint8_t g_register_mode[6];
// Constant command words of Modbus instructions given as immediates, per port.
uint8_t g_command_constant[2][2];

bool ValidPort(int port) { return port == 0 || port == 1; }

// The protocol number of the mode the port's driver runs; 0 when no mode is open.
uint8_t Proto(int port)
{
    const SerialPortMode* m = Vcomm_Drv[port].OpenMode;
    return m ? m->proto() : 0;
}

// A driver holds the port, or the programming port's serial host holds one of the lock bits.
bool Refused(int port, uint32_t lock_bits)
{
    if (!ValidPort(port) || TalkOverride[port])
        return true;
    // The lock bits count only on the programming port and only while Vcomm_Host is 0.
    return static_cast<uint32_t>(port) == ProgrammingPort && Vcomm_Host == 0 && (Vcomm_Lock & lock_bits);
}

void ClearLatchesOnFirstScan(TalkPortRecord& t)
{
    // While S_Get(1) is set both edge latches clear, so a latch left set earlier cannot hide a
    // rising edge.
    if (S_Get(1))
        t.open_latch = t.close_latch = 0;
}

// The port carries bytes of the user program: opened by a user open (any protocol but 0), or
// taken by a user protocol some other way.
bool TransferUsable(int port) { return Proto(port) >= (Talk[port].opened ? 1 : 2); }

// Answers 1 on a rising edge the driver accepts, and on later enabled scans while the driver still
// runs the wanted protocol, the low nibble of mode[5].
int OpenService(int port, const uint8_t* mode, TalkOwner owner, bool enable, bool iec)
{
    if (Refused(port, kLockComm))
        return 0;
    TalkPortRecord& t = Talk[port];
    ClearLatchesOnFirstScan(t);
    // Another instruction or block holds the open latch: this one neither opens nor releases it.
    if (t.open_owner && t.open_owner != owner)
        return 0;
    // IEC blocks cannot open a port that runs protocol 6.
    if (iec && Proto(port) == 6)
        return 0;
    const uint8_t want = mode[5] & 0x0F;
    // No edge: disabled with a clear latch answers 0; enabled with a set latch answers whether the
    // protocol still matches, which a later close can end.
    if (enable == (t.open_latch != 0))
        return t.open_latch && Proto(port) == want;
    // Falling edge: latch, owner and Cmd_Override clear, and no driver call is made.
    if (!enable) {
        t.open_latch = 0;
        t.open_owner = 0;
        Cmd_Override = 0;
        return 0;
    }
    t.open_latch = 1;
    Vcomm_Drv[port].Open(port, mode);
    t.open_owner = owner;
    // Opening for the programming protocol sets Cmd_Override, which makes CloseService answer 0
    // until its own rising edge clears it.
    if (want == SCI_PROTO_PROGRAM)
        Cmd_Override = 1;
    // A refused mode still leaves the latch set, so nothing is retried until enable falls and
    // rises again.
    if (Proto(port) != want)
        return 0;
    t.opened = 1;
    return 1;
}

// Puts the port in tvcan_mode on the rising edge; answers 1 while enabled, Cmd_Override is clear
// and the port runs SCI_PROTO_PROGRAM or a lower protocol.
int CloseService(int port, TalkOwner owner, bool enable)
{
    if (Refused(port, kLockAny))
        return 0;
    TalkPortRecord& t = Talk[port];
    ClearLatchesOnFirstScan(t);
    if (t.close_owner && t.close_owner != owner)
        return 0;
    if (enable && !t.close_latch) {
        t.close_latch = 1;
        Vcomm_Drv[port].Open(port, tvcan_mode);
        t.close_owner = owner;
        Cmd_Override = 0;
        // Only a port that came back to the programming protocol or below stops counting as
        // user-opened.
        if (Proto(port) <= SCI_PROTO_PROGRAM)
            t.opened = 0;
    } else if (!enable && t.close_latch) {
        t.close_latch = 0;
        t.close_owner = 0;
        return 0;
    }
    if (!enable || Cmd_Override)
        return 0;
    return Proto(port) <= SCI_PROTO_PROGRAM;
}

// One send or receive step; the bytes go between the buffer's byte `progress` on and the line.
int TransferService(int port, uint16_t count, uint8_t* buffer, uint32_t room, uint8_t* progress_word, bool enable,
                    bool send)
{
    // Without a progress register there is nowhere to keep the position between scans.
    if (!ValidPort(port) || !progress_word)
        return 0;
    // While S_Get(1) is set every transfer restarts from idle.
    if (S_Get(1))
        PutLe16(progress_word, TALK_PROGRESS_IDLE);
    if (!enable || !TransferUsable(port)) {
        PutLe16(progress_word, TALK_PROGRESS_IDLE);
        return 0;
    }
    // A count above 255 answers 0 and leaves the progress word as it is.
    if (count > 255)
        return 0;
    uint16_t progress = GetLe16(progress_word);
    // IDLE (0xFFFF) starts a new transfer at byte 0; any other value continues from that byte.
    if (progress == TALK_PROGRESS_IDLE)
        progress = 0;
    // The position in the buffer is the progress itself, so the bytes stay inside the buffer
    // whatever the program writes into the progress register.
    if (buffer && room >= count) {
        const VcommDriver& d = Vcomm_Drv[port];
        // IsModemSocketActive answering 0 routes the bytes through modem channel 0 instead of the
        // port's driver.
        const bool modem = IsModemSocketActive(port, 0) == 0;
        while (progress < count) {
            if (send) {
                if (modem) {
                    // No room check is made here, so a send over the modem moves all remaining
                    // bytes in one step.
                    ModemDataSend(0, buffer + progress, 1, 1);
                } else {
                    if (!d.CheckTx(port))
                        break;
                    d.PutTx(port, buffer[progress]);
                    d.RtuTx(port);
                }
            } else {
                int b;
                if (modem) {
                    if (ModemCheckRecv(0) != 1)
                        break;
                    b = ModemDataRecv(0);
                } else {
                    if (d.CheckRx(port) != 1)
                        break;
                    b = d.GetRx(port);
                }
                // A negative byte stops the step like an empty line.
                if (b < 0)
                    break;
                buffer[progress] = static_cast<uint8_t>(b);
            }
            ++progress;
        }
    }
    // Example: count 10 with the line taking 4 bytes stores 4 and answers 0; a later step reaching
    // 10 answers 1, and so does each step after while enable stays on.
    PutLe16(progress_word, progress);
    return progress == count;
}

// Starts a modem dialogue of kind 0, 1 or 2 on the rising enable, steps it each enabled scan and
// stops it on the falling one.
int ModemService(int port, uint16_t kind, uint8_t* status, const uint8_t* data, uint16_t data_bytes, bool enable,
                 bool ladder)
{
    if (kind > 2)
        return TALK_STOP;
    if (!ValidPort(port))
        return 0;
    // TalkModemProtect lasts only while S_Get(1) is set; in that time an unprotected status reads
    // MODEM_ST_STOPPED.
    if (!S_Get(1))
        TalkModemProtect = 0;
    else if (!TalkModemProtect && status)
        PutLe16(status, MODEM_ST_STOPPED);
    TalkPortRecord& t = Talk[port];
    if (!enable) {
        // The latch stays set until ModemStop reports success, so the stop is retried on each
        // disabled scan.
        if (t.modem_latch[kind] && ModemStop(port, kind))
            t.modem_latch[kind] = 0;
        return 0;
    }
    if (!TransferUsable(port))
        return 0;
    if (!t.modem_latch[kind]) {
        // ModemInit runs once per port until TalkInit or Talk_PowerUp clears modem_ready.
        if (!t.modem_ready) {
            ModemInit(port);
            t.modem_ready = 1;
        }
        const ModemRequest rq {0, kind, status, data, data_bytes};
        if (!ModemStart(port, &rq))
            return 0;
        t.modem_latch[kind] = 1;
    }
    // ladder picks ModemExecute for instructions, T5ModemExecute for IEC blocks.
    return ladder ? ModemExecute(port, kind) : T5ModemExecute(port, kind);
}

// The engine set up on a rising enable by `build` (false refuses), stepped while enabled, stopped
// on the falling one. `modbus` says whether the port runs a Modbus protocol.
template <typename Build>
int ModbusService(int port, bool modbus, uint16_t station, bool enable, Build build)
{
    if (!ValidPort(port) || TalkOverride[port])
        return 0;
    TalkPortRecord& t = Talk[port];
    // Master (station 0) and slave have their own latch, but modbus_active lets only one engine
    // run on a port.
    uint8_t& latch = t.modbus_latch[station == 0 ? 0 : 1];
    if (!modbus) {
        // On a port whose protocol is not Modbus the latches just clear, without ModbusStop.
        latch = 0;
        t.modbus_active = 0;
        return 0;
    }
    if (!enable) {
        if (latch) {
            ModbusStop(port);
            latch = 0;
            t.modbus_active = 0;
        }
        return 0;
    }
    if (!latch) {
        // The other role already runs here: this one stays off until that one stops.
        if (t.modbus_active)
            return 0;
        ModbusSetup s {};
        // A refusal leaves the latch clear, so the next enabled scan builds again.
        if (!build(s))
            return 0;
        ModbusInit(port, &s);
        latch = 1;
        t.modbus_active = 1;
    }
    return ModbusExecute(port);
}

// ---- ladder operands ----

// Runs a reader over the program from *ip and hands the new position back unless the stream
// ran out or the instruction stops on its opcode.
template <typename F>
int WithOperands(uint32_t* ip, F read)
{
    // The Opd_ and Prog_ readers advance the global logic_ip, so the reader starts from the
    // caller's position through it.
    logic_ip = *ip;
    const int r = read();
    // On TALK_BROKEN or TALK_STOP *ip keeps its value; TalkModem then moves it to the opcode.
    if (r != TALK_BROKEN && r != TALK_STOP)
        *ip = logic_ip;
    return r;
}

// The bytes of `words` consecutive registers in plc_reg; null for a value operand or a reference
// Ref_Word rejects.
uint8_t* WordPtr(uint32_t ref, uint32_t words = 1)
{
    uint32_t word;
    return ref > VALUE_MAX && Ref_Word(ref, words, word) ? plc_reg + 2 * static_cast<size_t>(word) : nullptr;
}

// A value operand: up to 1023 the value itself, above it the register's value.
bool TokenValue(uint32_t ref, uint16_t& v)
{
    if (ref <= VALUE_MAX) {
        v = static_cast<uint16_t>(ref);
        return true;
    }
    const uint8_t* p = WordPtr(ref);
    if (!p)
        return false;
    v = GetLe16(p);
    return true;
}

// A two-word reference of the fixed 32-bit operand records.
bool Ref32(uint32_t& ref)
{
    uint32_t r;
    if (!Opd_Imm32(r))
        return false;
    // The 32-bit reference goes through Ref_MapWindow, as the 32-bit reference of TalkOpen's
    // register form does.
    ref = Ref_MapWindow(r);
    return true;
}

// The extension of the Modbus instructions: 1023, count, translation entries, a third word, the
// translation table (a value operand, 0 none) and, with a count of 3 or more, the write-lock bit.
struct ModbusExtension {
    bool present = false;
    uint16_t count = 0, entries = 0;
    uint32_t table = 0, lock = 0;
};

int ReadExtension(ModbusExtension& x)
{
    // The extension is optional: the next word is read and put back unless it is 1023.
    const uint32_t at = logic_ip;
    uint16_t next, third;
    if (!Prog_Next(next))
        return 0;  // the operands may end the program
    if (next != kExtension) {
        logic_ip = at;
        return 0;
    }
    x.present = true;
    // The third word is read and not used.
    if (!Opd_Imm16(x.count) || !Opd_Imm16(x.entries) || !Opd_Imm16(third) || !Opd_Ref(x.table, Esc::Yes))
        return TALK_BROKEN;
    if (x.count >= 3 && !Opd_Imm32(x.lock))
        return TALK_BROKEN;
    return 0;
}

bool ApplyExtension(const ModbusExtension& x, ModbusSetup& s)
{
    if (!x.present)
        return true;
    s.ext_count = x.count;
    s.xlate_count = x.entries;
    if (x.table) {
        // The table needs one register per entry, or one with a count of 0.
        s.xlate = WordPtr(x.table, x.entries ? x.entries : 1);
        if (!s.xlate)
            return false;
    }
    if (x.count >= 3) {
        // The write-lock must be a register reference, not a value.
        if (x.lock <= VALUE_MAX)
            return false;
        s.write_lock = x.lock;
    }
    return true;
}

// The command word: a register, or the operand's own value when it is an immediate.
bool CommandWord(int port, uint32_t ref, ModbusSetup& s)
{
    // The low four bits of the operand give the trigger bit, whether it is a register or an
    // immediate.
    s.trigger_bit = static_cast<uint8_t>(ref & 0x0F);
    if (ref <= VALUE_MAX) {
        // An immediate is kept per port so s.command can point at it after this call;
        // modbus_active lets only one engine per port be built at a time.
        PutLe16(g_command_constant[port], static_cast<uint16_t>(ref));
        s.command = g_command_constant[port];
        return true;
    }
    s.command = WordPtr(ref);
    return s.command != nullptr;
}

// The request block (master) or user frame (slave) at a reference's image byte.
uint8_t* RequestBlock(uint32_t ref, uint16_t station)
{
    uint32_t byte;
    // A master needs the whole ModbusMasterRequest inside the image; a slave only its first byte.
    const uint32_t need = station == 0 ? kMasterRequestBytes : 1;
    return ref > VALUE_MAX && Ref_Byte(ref, need, byte) ? plc_reg + byte : nullptr;
}

// Reads port, count, buffer and progress (16-bit immediates in the old form, references otherwise)
// and hands them to TransferService.
int TransferLadder(uint32_t* ip, uint8_t power, int mode, bool send, bool old_form)
{
    return WithOperands(ip, [=] {
        uint16_t port;
        uint32_t count_ref, buffer_ref, progress_ref;
        if (!Opd_Imm16(port))
            return TALK_BROKEN;
        if (old_form) {
            uint16_t c, b, p;
            if (!Opd_Imm16(c) || !Opd_Imm16(b) || !Opd_Imm16(p))
                return TALK_BROKEN;
            count_ref = c, buffer_ref = b, progress_ref = p;
        } else if (!Opd_Ref(count_ref, Esc::Yes) || !Opd_Ref(buffer_ref, Esc::Yes) || !Opd_Ref(progress_ref, Esc::Yes)) {
            return TALK_BROKEN;
        }
        uint8_t* progress = WordPtr(progress_ref);
        uint16_t count = 0;
        // A progress operand that is not a register, or an unreadable count, answers 0 with the
        // operands consumed.
        if (!progress || !TokenValue(count_ref, count))
            return 0;
        uint8_t* buffer = nullptr;
        uint32_t room = 0;
        // Mode 0: the buffer starts at the register itself; mode 1: the register pair holds a
        // 32-bit byte offset into the image, ignored at or past its end.
        if (mode == 0) {
            buffer = WordPtr(buffer_ref);
        } else if (const uint8_t* pair = WordPtr(buffer_ref, 2)) {
            const uint32_t offset = GetLe32(pair);
            if (offset < PLC_REG_SIZE)
                buffer = plc_reg + offset;
        }
        if (buffer)
            room = static_cast<uint32_t>(plc_reg + PLC_REG_SIZE - buffer);
        return TransferService(port, count, buffer, room, progress, power != 0, send);
    });
}

// The shift and bit 0 keep ladder keys odd, apart from the even record addresses.
TalkOwner LadderOwner(uint32_t at) { return static_cast<TalkOwner>(at) << 1 | 1; }
TalkOwner BlockOwner(const void* record) { return reinterpret_cast<TalkOwner>(record); }

// The data length in bytes, two per word, capped at 0xFFFF.
uint16_t ProgramBytes(uint32_t from, uint32_t to) { return static_cast<uint16_t>(std::min<uint32_t>(2 * (to - from), 0xFFFF)); }

}  // namespace

void Talk_PowerUp()
{
    Talk[0] = Talk[1] = TalkPortRecord {};
    std::memset(TalkOverride, 0, sizeof TalkOverride);
    TalkModemProtect = 0;
    std::memset(g_register_mode, 0, sizeof g_register_mode);
    std::memset(g_command_constant, 0, sizeof g_command_constant);
}

void TalkInit()
{
    // Only the programming port's record, index ProgrammingPort & 1, can keep its modem state.
    const int pp = static_cast<int>(ProgrammingPort & 1);
    const TalkPortRecord kept = Talk[pp];
    // It survives when SR(34) is 1, ModemInit has run and a dialogue of kind 1 or 2 is latched;
    // the open, close and Modbus latches restart either way.
    const bool survive = SR(34) == 1 && kept.modem_ready && (kept.modem_latch[1] || kept.modem_latch[2]);
    Talk[0] = Talk[1] = TalkPortRecord {};
    TalkModemProtect = 0;
    if (survive) {
        std::memcpy(Talk[pp].modem_latch, kept.modem_latch, sizeof kept.modem_latch);
        Talk[pp].modem_ready = kept.modem_ready;
        // The flag keeps ModemService from writing MODEM_ST_STOPPED into that dialogue's status
        // while S_Get(1) is set.
        TalkModemProtect = 1;
    }
}

int TalkOpened(int port) { return ValidPort(port) ? Talk[port].opened : 0; }

void TalkClosed(int port)
{
    if (ValidPort(port))
        Talk[port].opened = 0;
}

int Talk_Override(int port)
{
    if (!ValidPort(port) || TalkOverride[port])
        return 0;
    // A second override of a held port answers 0, so two drivers cannot hold the same port.
    TalkOverride[port] = 1;
    return 1;
}

void Talk_Release(int port)
{
    if (ValidPort(port))
        TalkOverride[port] = 0;
}

int TalkOpen(uint32_t* ip, uint8_t power)
{
    return WithOperands(ip, [power] {
        // The operand position becomes the owner key, so only this instruction can release what it
        // opened inline.
        const uint32_t at = logic_ip;
        uint16_t w[kOpenWords];
        // All four words are read raw before the form is known.
        for (uint16_t& x : w)
            if (!Prog_Next(x))
                return TALK_BROKEN;
        const bool enable = power != 0;
        if (w[0] != kRegisterOpen && w[0] != kRegisterOpenOffset) {
            // Inline form: w[0] is the port and words 1 to 3 give the six mode bytes, low byte
            // first.
            const uint8_t mode[6] = {static_cast<uint8_t>(w[1]), static_cast<uint8_t>(w[1] >> 8),
                                     static_cast<uint8_t>(w[2]), static_cast<uint8_t>(w[2] >> 8),
                                     static_cast<uint8_t>(w[3]), static_cast<uint8_t>(w[3] >> 8)};
            return OpenService(w[0], mode, LadderOwner(at), enable, false);
        }
        // Port and the mode fields in eight registers from a reference (16-bit when its high word
        // is 0); with 0x6000 the first register's value / 2 is a further word offset.
        const uint32_t ref = w[2] == 0 ? w[1] : Ref_MapWindow(static_cast<uint32_t>(w[2]) << 16 | w[1]);
        uint32_t word;
        // A reference that maps to no register answers 0 without touching the latches.
        if (!Ref_Word(ref, 1, word))
            return 0;
        // Example: a first register holding 10 moves the block 5 words on.
        if (w[0] == kRegisterOpenOffset)
            word += Reg_Word(word) / 2;
        // The port word and its seven fields must all lie in the image.
        if (!Img_Words(word, 8))
            return 0;
        const uint16_t port = Reg_Word(word);
        if (!ValidPort(port) || Refused(port, kLockComm))
            return 0;
        ClearLatchesOnFirstScan(Talk[port]);
        // Fields are read and checked only on an edge; a field above its limit answers 0 and
        // leaves the port as it is.
        if ((Talk[port].open_latch != 0) != enable) {
            static constexpr uint16_t kMax[7] = {12, 4, 3, 1, 5, 4, 13};
            uint16_t f[7];
            for (int i = 0; i < 7; ++i) {
                f[i] = Reg_Word(word + 1 + i);
                if (f[i] > kMax[i])
                    return 0;
            }
            for (int i = 0; i < 5; ++i)
                g_register_mode[i] = static_cast<uint8_t>(f[i]);
            // Field 5 goes in the low nibble, the protocol OpenService compares, and field 6 in
            // the high one.
            g_register_mode[5] = static_cast<uint8_t>(f[5] | f[6] << 4);
        }
        // All register-form opens share g_register_mode as owner key, so any of them can release a
        // port another opened this way.
        return OpenService(port, g_register_mode, BlockOwner(g_register_mode), enable, false);
    });
}

int TalkClose(uint32_t* ip, uint8_t power)
{
    return WithOperands(ip, [power] {
        const uint32_t at = logic_ip;
        uint16_t port;
        if (!Opd_Imm16(port))
            return TALK_BROKEN;
        return CloseService(port, LadderOwner(at), power != 0);
    });
}

// The IEC forms take references; the older forms take three 16-bit words and always use mode 0.
int IEC_TalkSend(uint32_t* ip, uint8_t power, int mode) { return TransferLadder(ip, power, mode, true, false); }
int IEC_TalkReceive(uint32_t* ip, uint8_t power, int mode) { return TransferLadder(ip, power, mode, false, false); }
int TalkSend(uint32_t* ip, uint8_t power) { return TransferLadder(ip, power, 0, true, true); }
int TalkReceive(uint32_t* ip, uint8_t power) { return TransferLadder(ip, power, 0, false, true); }

int TalkModem(uint32_t* ip, uint8_t power)
{
    // The word before the first operand is the opcode, where the pointer goes back on TALK_STOP.
    const uint32_t opcode = *ip - 1;
    const int r = WithOperands(ip, [power] {
        uint16_t port, kind, w;
        uint32_t status_ref;
        if (!Opd_Imm16(port) || !Opd_Imm16(kind))
            return TALK_BROKEN;
        // An unknown kind stops before any further operand is read.
        if (kind > MODEM_KIND_ANSWER)
            return TALK_STOP;
        if (!Opd_Ref(status_ref, Esc::Yes))
            return TALK_BROKEN;
        // data marks the word after the status operand; every word from there to the end of the
        // operands goes to ModemService.
        const uint32_t data = logic_ip;
        if (kind == MODEM_KIND_DIAL && !Opd_Imm16(w))
            return TALK_BROKEN;  // options
        if (!Opd_Imm16(w))
            return TALK_BROKEN;  // text length, or the ring count
        // Inline text takes (length + 1) / 2 words: a dial text of 11 bytes skips 6; answer, and a
        // dial length of 1024 or more, skip none.
        if (kind != MODEM_KIND_ANSWER && !(kind == MODEM_KIND_DIAL && w >= kModemRegisterText) && !Prog_Skip((w + 1u) / 2))
            return TALK_BROKEN;
        uint8_t* status = WordPtr(status_ref);
        if (!status)
            return 0;
        return ModemService(port, kind, status, logic_program + 2 * static_cast<size_t>(data),
                            ProgramBytes(data, logic_ip), power != 0, true);
    });
    if (r == TALK_STOP)
        *ip = opcode;
    return r;
}

int TalkModbus(uint32_t* ip, uint8_t power)
{
    return WithOperands(ip, [power] {
        uint32_t port_ref, station_ref, timeout_ref, command_ref, request_ref, status_ref;
        if (!Opd_Ref(port_ref, Esc::Yes) || !Opd_Ref(station_ref, Esc::Yes) || !Opd_Ref(timeout_ref, Esc::Yes) ||
            !Opd_Ref(command_ref, Esc::Yes) || !Opd_Ref(request_ref, Esc::Yes) || !Opd_Ref(status_ref, Esc::Yes))
            return TALK_BROKEN;
        ModbusExtension x;
        if (ReadExtension(x) == TALK_BROKEN)
            return TALK_BROKEN;
        uint16_t port, station, timeout;
        if (!TokenValue(port_ref, port) || !TokenValue(station_ref, station) || !TokenValue(timeout_ref, timeout) ||
            !ValidPort(port))
            return 0;
        // A port runs Modbus when its protocol is above 2.
        return ModbusService(port, Proto(port) > 2, station, power != 0, [&](ModbusSetup& s) {
            // A station read from a register must not be 0: the master role comes only from an
            // immediate 0.
            if (station_ref > VALUE_MAX && station == 0)
                return false;
            s.station = station;
            s.timeout = timeout;
            s.second = RequestBlock(request_ref, station);
            s.status = WordPtr(status_ref);
            return CommandWord(port, command_ref, s) && s.second && s.status && ApplyExtension(x, s);
        });
    });
}

int IEC_TalkModbus(uint32_t* ip, uint8_t power)
{
    return WithOperands(ip, [power] {
        uint16_t port, unused;
        uint32_t station_ref, timeout_ref, command_ref, holder_ref, status_ref;
        if (!Opd_Imm16(port) || !Opd_Imm16(unused) || !Ref32(station_ref) || !Ref32(timeout_ref) ||
            !Ref32(command_ref) || !Ref32(holder_ref) || !Ref32(status_ref))
            return TALK_BROKEN;
        ModbusExtension x;
        if (ReadExtension(x) == TALK_BROKEN)
            return TALK_BROKEN;
        uint16_t station, timeout;
        if (!TokenValue(station_ref, station) || !TokenValue(timeout_ref, timeout) || !ValidPort(port))
            return 0;
        return ModbusService(port, Proto(port) > 2, station, power != 0, [&](ModbusSetup& s) {
            // The register holds the request block's reference; the operands stay as they are.
            const uint8_t* holder = WordPtr(holder_ref, 2);
            if (!holder)
                return false;
            s.station = station;
            s.timeout = timeout;
            // The holder's two words are a 32-bit reference that goes through Ref_MapWindow to
            // reach the block.
            s.second = RequestBlock(Ref_MapWindow(GetLe32(holder)), station);
            s.status = WordPtr(status_ref);
            return CommandWord(port, command_ref, s) && s.second && s.status && ApplyExtension(x, s);
        });
    });
}

// ---- IEC blocks ----

int T5TalkOpen(const TalkOpenRequest* request, int enable)
{
    if (!request)
        return 0;
    // iec is true, so a port running protocol 6 refuses the block's open.
    return OpenService(request->port, request->mode, BlockOwner(request), enable != 0, true);
}

int T5TalkClose(uint16_t* port, int enable)
{
    if (!port)
        return 0;
    const int p = *port;
    ++*port;
    // The owner is the address of the block's port word.
    return CloseService(p, BlockOwner(port), enable != 0);
}

namespace {

uint8_t* T5Address(const uint16_t words[2], uint32_t bytes)
{
    // The IEC address comes high word first.
    const uint32_t address = static_cast<uint32_t>(words[0]) << 16 | words[1];
    return T5TalkAddress ? T5TalkAddress(address, bytes) : nullptr;
}

int T5Transfer(const TalkTransfer* t, int enable, bool send)
{
    if (!t)
        return 0;
    uint8_t* buffer = T5Address(t->buffer, t->count);
    // A resolved buffer gets room for exactly count bytes; the progress word needs 2 bytes.
    return TransferService(t->port, t->count, buffer, buffer ? t->count : 0, T5Address(t->progress, 2), enable != 0,
                           send);
}

}  // namespace

int T5TalkSend(const TalkTransfer* transfer, int enable) { return T5Transfer(transfer, enable, true); }
int T5TalkReceive(const TalkTransfer* transfer, int enable) { return T5Transfer(transfer, enable, false); }

int T5TalkModem(TalkModemRequest* request, int enable)
{
    if (!request)
        return 0;
    // As much of the data as the kind's own length fields claim, within the record.
    uint16_t bytes = 1;
    // Example: a dial record whose length field at data[2] holds 20 passes 24 bytes; kinds other
    // than init and dial pass 1.
    if (request->kind == MODEM_KIND_INIT)
        bytes = static_cast<uint16_t>(2 + GetLe16(request->data));
    else if (request->kind == MODEM_KIND_DIAL)
        bytes = static_cast<uint16_t>(4 + GetLe16(request->data + 2));
    // Capped at the record's 84 data bytes.
    bytes = std::min<uint16_t>(bytes, sizeof request->data);
    const int r = ModemService(request->port, request->kind, reinterpret_cast<uint8_t*>(&request->status),
                               request->data, bytes, enable != 0, false);
    // Only the low byte of the answer reaches the block; TALK_STOP, 255, keeps its value.
    return r & 0xFF;
}

int T5_TalkModbus(const TalkModbusArgs* args, int enable)
{
    if (!args)
        return 0;
    const int port = args->port;
    if (!ValidPort(port))
        return 0;
    // With t5runtime_modbusinit at 1 only the programming port counts as Modbus, whatever its
    // protocol.
    const bool modbus = t5runtime_modbusinit == 1 ? static_cast<uint32_t>(port) == ProgrammingPort : Proto(port) > 2;
    return ModbusService(port, modbus, args->station, enable != 0, [args](ModbusSetup& s) {
        s.station = args->station;
        s.timeout = args->timeout;
        s.command = args->command;
        s.second = args->second;
        s.status = args->status;
        // The block's pointers are used as given; any null one refuses the start.
        return s.command && s.second && s.status;
    });
}
