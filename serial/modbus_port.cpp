// Serial Modbus port engine: one slave or master per user port, stepped once per scan by the
// user-port instruction that started it; the slave's register map and the master's local areas.
#include <cstring>

#include "core/plc_regs.h"
#include "core/timer.h"
#include "core/util.h"
#include "drivers/sci.h"
#include "core/plc_state.h"
#include "serial/modbus.h"
#include "serial/modbus_internal.h"
#include "serial/modem.h"

// One control block per user port, indexed by the port number; MbPcbOf finds a frame engine's
// block again through its port field, masked to 0 or 1.
ModbusPcb pcb[2];
// Per port, the IEC master's command word as last seen while waiting or done; a new IEC request is
// built only when the command is 1 and this is 0, so a command held at 1 sends once.
uint8_t Master_trigg_bit[2] = {};
uint8_t sys_active = 0;
uint8_t t5runtime_modbusinit = 0;
uint8_t t5protocol = 0;

void ModbusPort_PowerUp()
{
    pcb[0] = pcb[1] = ModbusPcb {};
    Master_trigg_bit[0] = Master_trigg_bit[1] = 0;
    sys_active = 0;
    t5runtime_modbusinit = 0;
    t5protocol = 0;
}

namespace {

// Bits of the user's status word; kStRxErrors is where the three receive error bits from the
// driver land, shifted left by 4.
constexpr uint16_t kStTimeout = 0x0001, kStTickle = 0x0008, kStRxErrors = 0x0070, kStBadFrame = 0x0080,
                   kStUserSent = 0x0100, kStTooLong = 0x0200, kStBusy = 0x0400;
constexpr uint16_t kPendingRxError = 0x0200;
// The master's time-out: 0x0100 together with bit 1, the bit that every master failure status
// carries (error | 2); success reads 1.
constexpr uint16_t kMasterTimeout = 0x0102;
// 1000 ticks of 100 us make one 100-ms step of the timeout counters.
constexpr uint16_t kStep100ms = 1000;  // ticks of the 100-us counter
// A peer that never pauses is heard out over several steps, not inside one.
constexpr int kReceiveLimit = 1024;

// Only the low 16 bits are kept, which wrap every 65536 ticks (about 6.5 s); AdvanceTimer must run
// more often than that, or whole steps are lost.
uint16_t Now16() { return static_cast<uint16_t>(FPGA_GetFrt()); }

// A null pointer reads as 0, so a missing command or status word never triggers anything.
uint16_t Word(const uint8_t* p) { return p ? GetLe16(p) : 0; }

uint16_t Status(const ModbusPcb& p) { return Word(p.setup.status); }
void SetStatus(const ModbusPcb& p, uint16_t v)
{
    if (p.setup.status)
        PutLe16(p.setup.status, v);
}

void RestartTimer(ModbusPcb& p)
{
    p.timer = 0;
    p.stamp = Now16();
}

// Whole 100-ms steps since the stamp; the stamp keeps the part of a step not yet counted.
void AdvanceTimer(ModbusPcb& p)
{
    // Unsigned 16-bit subtraction survives the wrap: stamp 64000 and now 1500 give 3036 ticks, so
    // 3 steps are counted and the stamp moves to 1464, keeping the 36 ticks left over.
    const uint16_t elapsed = static_cast<uint16_t>(Now16() - p.stamp);
    if (elapsed < kStep100ms)
        return;
    const uint16_t steps = elapsed / kStep100ms;
    p.timer += steps;
    p.stamp = static_cast<uint16_t>(p.stamp + steps * kStep100ms);
}

// Feeds what has arrived to the frame engine: the bytes, or the end of a frame.
int Receive(int port)
{
    ModbusPcb& p = pcb[port];
    const VcommDriver& d = Vcomm_Drv[port];
    // A return of 0 means modem socket 0 serves this port, so bytes are taken from the socket
    // instead of the serial driver.
    const bool modem = IsModemSocketActive(port, 0) == 0;
    int bytes = 0;
    // At most kReceiveLimit polls per call; a return of 255 passes the quiet line on as
    // MB_FRAME_END, and any value other than 1 or 255 ends the pass.
    for (int i = 0; i < kReceiveLimit; ++i) {
        const int r = modem ? ModemCheckRecv(0) : d.CheckRx(port);
        if (r == 255) {
            MOD_RxMachine(&p.engine, MB_FRAME_END);
        } else if (r == 1) {
            const int b = modem ? ModemDataRecv(0) : d.GetRx(port);
            if (b < 0)
                break;
            MOD_RxMachine(&p.engine, static_cast<uint8_t>(b));
            ++bytes;
        } else {
            break;
        }
    }
    // Only data bytes are counted, not end markers; MasterStep restarts its time-out whenever this
    // is nonzero.
    return bytes;
}

// Bytes of the register image from p to its end; 0 for memory outside it.
uint32_t ImageRoom(const uint8_t* p)
{
    // Besides validating the pointer, the result bounds the slave's user frame: a command longer
    // than the room left in the image is refused.
    if (p < plc_reg || p >= plc_reg + PLC_REG_SIZE)
        return 0;
    return static_cast<uint32_t>(plc_reg + PLC_REG_SIZE - p);
}

// The slave's user frame and the bytes it may take: a ladder slave's lies in the register image,
// an IEC slave's in the area its map names.
const uint8_t* UserFrame(const ModbusPcb& p, uint32_t* room)
{
    if (!MbIecMode()) {
        *room = ImageRoom(p.setup.second);
        return p.setup.second;
    }
    const auto* m = reinterpret_cast<const ModbusSlaveMap*>(p.setup.second);
    *room = m && m->frame ? m->frame_bytes : 0;
    return m ? m->frame : nullptr;
}

// Edge-latched sending of the user frame: a nonzero command word (its length) sends once, and the
// latch holds until the word returns to 0, which also clears the sent, too-long and busy bits.
// Example: command 300 sets kStTooLong; command 20 while transmitting sets kStBusy. While the
// latch holds, kStUserSent is set once the transmitter is idle and no error bit is set.
void SlaveCommand(int port)
{
    ModbusPcb& p = pcb[port];
    const uint16_t command = Word(p.setup.command);
    uint16_t status = Status(p);
    if (!p.command_latch) {
        if (command != 0) {
            p.command_latch = 1;
            uint32_t room = 0;
            const uint8_t* frame = UserFrame(p, &room);
            if (command > 255 || command > room)
                status |= kStTooLong;
            else if (p.tx_active != 0)
                status |= kStBusy;
            else
                MOD_SendException(&p.engine, frame, command);
        }
    } else if (command == 0) {
        p.command_latch = 0;
        status &= static_cast<uint16_t>(~(kStUserSent | kStTooLong | kStBusy));
    } else if (p.tx_active == 0 && !(status & (kStTooLong | kStBusy))) {
        status |= kStUserSent;
    }
    SetStatus(p, status);
}

void SlaveStep(int port)
{
    ModbusPcb& p = pcb[port];
    SlaveCommand(port);
    // ModbusScanSAF set this after rewriting the station byte; the translated frame is sent again
    // before Receive can overwrite the engine's frame.
    if (p.forward) {
        p.forward = 0;
        MbSend(&p.engine);
    }
    Receive(port);
    // Time-out, receive-error and bad-frame bits are recomputed on every step; the tickle and
    // user-frame bits carry over.
    uint16_t status = Status(p) & static_cast<uint16_t>(~(kStTimeout | kStRxErrors | kStBadFrame));
    // In the slave only ModbusInit and ModbusTickle restart the timer, so this flags a time-out
    // when no tickle has come for timeout × 100 ms.
    if (p.setup.timeout) {
        AdvanceTimer(p);
        if (p.timer >= p.setup.timeout)
            status |= kStTimeout;
    }
    // A dropped frame is reported for one step, and frame_status is cleared so that each frame is
    // counted once.
    if (p.engine.frame_status & MB_BAD_FRAME) {
        status |= kStBadFrame;
        p.engine.frame_status = 0;
    }
    const uint8_t errors = Vcomm_Drv[port].StatusRx(port, 1);
    status |= static_cast<uint16_t>((errors & 0x07) << 4);
    SetStatus(p, status);
}

void MasterStep(int port)
{
    ModbusPcb& p = pcb[port];
    const VcommDriver& d = Vcomm_Drv[port];
    const uint16_t command = Word(p.setup.command);
    // Dropping the trigger bit returns the master to idle with status 0 from every state except
    // the idle state.
    const bool trigger = command & p.trigger_mask;
    const bool iec = MbIecMode();
    switch (p.state) {
    case MB_MASTER_IDLE: {
        if (!trigger)
            break;
        // Bytes received before the request are discarded so they cannot be read as its answer.
        d.FlushRx(port);
        uint16_t error = 0;
        if (!iec)
            error = MOD_ReqBuild(&p.engine, reinterpret_cast<const ModbusMasterRequest*>(p.setup.second));
        else if (command == 1 && Master_trigg_bit[port] == 0)
            error = T5_MOD_ReqBuild(&p.engine, reinterpret_cast<const ModbusBlockRequest*>(p.setup.second));
        // Build errors (4, 8, 16, 32) are reported with bit 1; for example MB_ERR_COUNT gives
        // status 0x000A. MB_DONE then holds the status until the trigger drops.
        if (error) {
            SetStatus(p, static_cast<uint16_t>(error | 2));
            p.state = MB_DONE;
            break;
        }
        p.pending = 0;
        d.StatusRx(port, 1);
        p.state = MB_SENT;
        break;
    }
    case MB_SENT:
        if (!trigger) {
            if (p.tx_active != 0)
                d.FlushTx(port);
            SetStatus(p, 0);
            p.state = MB_MASTER_IDLE;
            break;
        }
        // The wait does not start until the request has fully left: ModbusExecute turns tx_active
        // from 255 back to 0 only once the driver's transmit count is empty.
        if (p.tx_active != 0)
            break;
        RestartTimer(p);
        p.state = MB_WAITING;
        // Falls through so the first waiting step runs in the same scan.
        [[fallthrough]];
    case MB_WAITING: {
        if (!trigger) {
            p.state = MB_MASTER_IDLE;
            SetStatus(p, 0);
            break;
        }
        // The first receive error is latched as 0x200 and takes precedence over the frame's
        // outcome in the final status.
        if (d.StatusRx(port, 0) && !p.pending)
            p.pending = kPendingRxError;
        // Each received byte restarts the timer, so the time-out measures silence on the line, not
        // the total time of the answer.
        if (Receive(port))
            RestartTimer(p);
        const uint16_t fs = p.engine.frame_status;
        if (fs == 0) {
            if (p.setup.timeout) {
                AdvanceTimer(p);
                if (p.timer >= p.setup.timeout) {
                    SetStatus(p, p.pending ? static_cast<uint16_t>(p.pending | 2) : kMasterTimeout);
                    p.state = MB_DONE;
                }
            }
        } else {
            // Priority: a latched receive error, then success (1 whenever MB_RSP_OK is set),
            // otherwise the frame status with bit 1; for example MB_WRONG_ANSWER gives 0x0802.
            uint16_t status = static_cast<uint16_t>(fs | 2);
            if (p.pending)
                status = static_cast<uint16_t>(p.pending | 2);
            else if (fs & MB_RSP_OK)
                status = 1;
            SetStatus(p, status);
            p.state = MB_DONE;
        }
        if (iec && p.state == MB_WAITING)
            Master_trigg_bit[port] = static_cast<uint8_t>(command);
        break;
    }
    // Holding the trigger after an answer repeats nothing; a new request needs the trigger to fall
    // and rise again.
    case MB_DONE:
        if (!trigger) {
            p.state = MB_MASTER_IDLE;
            SetStatus(p, 0);
        }
        if (iec)
            Master_trigg_bit[port] = static_cast<uint8_t>(command);
        break;
    default:
        break;
    }
}

// The bounds check is done in 64 bits so offset + n cannot wrap. In bit regions (unit 1), offset
// 13 becomes byte 1, bit 5; in word regions each register takes 2 bytes. The caller chooses the
// error code to return.
int Area(PlcRegType t, uint32_t offset, uint32_t n, uint32_t limit, ModbusArea* out, int error)
{
    if (uint64_t {offset} + n > limit)
        return error;
    const PlcRegRegion& r = plc_regions[t];
    uint8_t* base = Region_Bytes(t);
    if (r.unit == 1)
        *out = ModbusArea {base + offset / 8, static_cast<uint8_t>(offset & 7)};
    else
        *out = ModbusArea {base + 2 * offset, 0};
    return 0;
}

constexpr int kRange = 3;  // the slave answers a range error with exception 3

// One row of the slave's map: addresses below `end` from `from` on name the area (with 16-bit
// and with 32-bit register references), offset + count within `limit`.
struct MapRow {
    uint32_t end;
    PlcRegType ref16, ref32;
    uint32_t from;
    uint32_t limit;
};
// An end of kRest makes the last row catch every higher address.
constexpr uint32_t kRest = UINT32_MAX;
// Example: bits 3005..3014 fall in the second row, at offset 5 of REG_M (REG_EM with 32-bit
// references), and 5 + 10 is within 2048.
constexpr MapRow kOutputBits[] = {{3000, REG_Q, REG_Q, 0, 2048}, {6000, REG_M, REG_EM, 3000, 2048},
                                  {9000, REG_T, REG_ET, 6000, 2048}, {kRest, REG_QG, REG_QG, 9000, 256}};
constexpr MapRow kInputBits[] = {{3000, REG_I, REG_I, 0, 2048}, {4000, REG_IG, REG_IG, 3000, 256},
                                 {5000, REG_S, REG_S, 4000, 256}, {kRest, REG_K, REG_K, 5000, 256}};
constexpr MapRow kInputWords[] = {{3000, REG_AI, REG_AI, 0, 512}, {4000, REG_AIG, REG_AIG, 3000, 32},
                                  {kRest, REG_SR, REG_SR, 4000, 192}};
// From address 10000 on the serial slave names %R1-%R4096, where the Ethernet server's window
// reaches %R10240: the serial map is its own, and a wider %R from 3000 on serves the rest.
constexpr MapRow kOutputWords[] = {{512, REG_AQ, REG_AQ, 0, 512},       {3000, REG_R, REG_R, 512, 2488},
                                   {6000, REG_R, REG_R, 3000, 50240},   {10000, REG_AQG, REG_AQG, 6000, 32},
                                   {kRest, REG_R, REG_R, 10000, 4096}};

// The count is checked against max first; then the first row whose end exceeds the address wins,
// so rows must ascend by end. RegTokLen_16b selects ref16 over ref32.
template <size_t N>
int MapBy(const MapRow (&rows)[N], uint32_t max, uint32_t a, uint32_t n, ModbusArea* out)
{
    if (n > max)
        return kRange;
    for (const MapRow& r : rows)
        if (a < r.end)
            return Area(RegTokLen_16b ? r.ref16 : r.ref32, a - r.from, n, r.limit, out, kRange);
    return kRange;
}

}  // namespace

// The setup is copied, but the pointers it holds still address the caller's words. For a master
// the trigger mask uses only the low 4 bits of trigger_bit: bit 17 selects bit 1.
void ModbusInit(int port, const ModbusSetup* setup)
{
    if (port < 0 || port > 1 || !setup)
        return;
    ModbusPcb& p = pcb[port];
    p.setup = *setup;
    if (setup->station == 0)
        p.trigger_mask = static_cast<uint16_t>(1u << (setup->trigger_bit & 15));
    SerialPortMode* mode = Vcomm_Drv[port].OpenMode;
    bool engine = true;
    if (MbIecMode() && mode) {
        // With protocol 6 the frame engine is left as it was.
        if (mode->proto() == 6) {
            engine = false;
        } else if (t5runtime_modbusinit == 1) {
            t5runtime_modbusinit = 0;
            mode->protocol = static_cast<uint8_t>((mode->protocol & 0xF0) | (t5protocol & 0x0F));
        }
    }
    if (engine)
        MOD_Init(&p.engine, port, setup->station, mode && mode->proto() == SCI_PROTO_RTU ? 8 : 7);
    p.state = setup->station ? MB_SLAVE : MB_MASTER_IDLE;
    RestartTimer(p);
    SetStatus(p, 0);
    p.pending = 0;
    p.forward = 0;
    p.command_latch = 0;
    // Enables the word and bit transfer helpers, which return 4 until this is set.
    sys_active = 1;
}

int ModbusExecute(int port)
{
    if (port < 0 || port > 1)
        return 0;
    ModbusPcb& p = pcb[port];
    // 255 means sent and draining; the port becomes idle only once the driver holds no more bytes
    // to send.
    if (p.tx_active == 255 && Vcomm_Drv[port].CountTx(port) == 0)
        p.tx_active = 0;
    // State 0 is the slave, states 1 to 4 the master; any other state runs no step and returns 0.
    if (p.state == MB_SLAVE)
        SlaveStep(port);
    else if (p.state <= MB_DONE)
        MasterStep(port);
    else
        return 0;
    return 1;
}

void ModbusStop(int port)
{
    // Only the status word is cleared; the engine and its state are kept.
    if (port >= 0 && port <= 1)
        SetStatus(pcb[port], 0);
}

void ModbusTickle(int port)
{
    if (port < 0 || port > 1)
        return;
    ModbusPcb& p = pcb[port];
    RestartTimer(p);
    // Besides restarting the slave's time-out, bit 3 is toggled, so each tickle shows as a change
    // rather than as a level.
    SetStatus(p, Status(p) ^ kStTickle);
}

// The first table entry whose high or low byte equals the frame's station byte swaps it for the
// other byte: with entry 0x0A14, station 10 becomes 20 and toggles status bit 1, while station 20
// becomes 10 and toggles bit 2. The table is skipped when its count is 0, its pointer null or its
// first entry 0.
void ModbusScanSAF(ModbusFrameEngine* e)
{
    ModbusPcb& p = MbPcbOf(e);
    const ModbusSetup& s = p.setup;
    if (!s.xlate_count || !s.xlate || GetLe16(s.xlate) == 0)
        return;
    uint8_t& station = e->frame[0];
    for (uint16_t i = 0; i < s.xlate_count; ++i) {
        const uint16_t entry = GetLe16(s.xlate + 2 * i);
        const uint8_t high = static_cast<uint8_t>(entry >> 8), low = static_cast<uint8_t>(entry);
        if (high == station) {
            station = low;
            SetStatus(p, Status(p) ^ 0x0002);
        } else if (low == station) {
            station = high;
            SetStatus(p, Status(p) ^ 0x0004);
        } else {
            continue;
        }
        p.forward = 1;
        return;
    }
}

int map_output_bits(uint32_t a, uint32_t n, ModbusArea* out) { return MapBy(kOutputBits, kMbBitsMax, a, n, out); }
int map_input_bits(uint32_t a, uint32_t n, ModbusArea* out) { return MapBy(kInputBits, kMbBitsMax, a, n, out); }
int map_input_words(uint32_t a, uint32_t n, ModbusArea* out) { return MapBy(kInputWords, kMbWordsMax, a, n, out); }
int map_output_words(uint32_t a, uint32_t n, ModbusArea* out) { return MapBy(kOutputWords, kMbWordsMax, a, n, out); }

int map_plc_ref(uint16_t type, uint16_t offset, uint16_t count, int access, ModbusArea* out)
{
    struct Row {
        uint16_t type;
        PlcRegType area;
        uint32_t limit;
        uint8_t access;  // kinds allowed
    };
    static constexpr Row kRows[] = {
        {2, REG_SR, 192, 8},      {4, REG_AIG, 32, 4 | 8},  {6, REG_AQG, 32, 4 | 8}, {8, REG_R, 50240, 4 | 8},
        {10, REG_AI, 512, 4 | 8}, {12, REG_AQ, 512, 4 | 8}, {24, REG_S, 256, 2},      {26, REG_K, 256, 2},
        {66, REG_IG, 256, 1 | 2}, {68, REG_QG, 256, 1 | 2}, {70, REG_I, 2048, 1 | 2}, {72, REG_Q, 2048, 1 | 2},
        {74, REG_T, 2048, 1 | 2}, {76, REG_M, 2048, 1 | 2},
    };
    // Access 4 or 8 asks for registers, any other value for bits; the count is checked before the
    // type is looked up.
    const bool words = access == 4 || access == 8;
    if ((words && count > kMbWordsMax) || (!words && count > kMbBitsMax))
        return MB_ERR_COUNT;
    for (const Row& r : kRows) {
        if (r.type != type)
            continue;
        // The requested access must be among the row's allowed kinds: type 2 (REG_SR) allows only
        // 8, so access 4 returns MB_ERR_MAPPING. An unknown type returns the same code.
        if (!(r.access & access))
            return MB_ERR_MAPPING;
        PlcRegType area = r.area;
        // With 32-bit references T and M move to their extended regions, as in the slave's map.
        if (!RegTokLen_16b && area == REG_T)
            area = REG_ET;
        if (!RegTokLen_16b && area == REG_M)
            area = REG_EM;
        return Area(area, offset, count, r.limit, out, MB_ERR_MAPPING);
    }
    return MB_ERR_MAPPING;
}

// Converts little-endian image registers to big-endian wire order.
int get_input_words(uint8_t* wire, const uint8_t* registers, uint32_t n)
{
    if (sys_active != 1)
        return 4;
    for (uint32_t i = 0; i < n; ++i)
        PutBe16(wire + 2 * i, GetLe16(registers + 2 * i));
    return 0;
}

int put_output_words(const uint8_t* wire, uint8_t* registers, uint32_t n)
{
    if (sys_active != 1)
        return 4;
    for (uint32_t i = 0; i < n; ++i)
        PutLe16(registers + 2 * i, GetBe16(wire + 2 * i));
    return 0;
}

int put_output_bits(const uint8_t* src, uint8_t* dest, uint32_t n)
{
    if (sys_active != 1)
        return 4;
    // The bytes are copied unchanged; n is a byte count, and no bit packing happens here.
    std::memcpy(dest, src, n);
    return 0;
}

// No copy is made: the caller reads the bits in place, and the count is ignored.
int get_input_bits(const uint8_t** out, const uint8_t* p, uint32_t)
{
    if (sys_active != 1)
        return 4;
    *out = p;
    return 0;
}

// Wire order is big-endian.
uint16_t net_in_swap(const uint8_t* p) { return GetBe16(p); }
void net_out_swap(uint8_t* p, uint16_t v) { PutBe16(p, v); }
