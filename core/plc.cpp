/*
 * Runs one controller scan from a 16-bit reading of the 100-us time base. PlcScan first drives the
 * S3/S4/S5 clock bits and the clock registers. Unless the mode is idle, it then reads slot inputs,
 * applies input forces, runs the ladder or IEC logic, applies output forces and writes slot
 * outputs; network and CAN status work follows in every mode. SetPlcMode starts and stops I/O and
 * the serial and log services as the mode changes. IoConfig matches the configuration block to the
 * fitted modules and fills io_cfg and slot_status, which ExchangeSlots then follows. NetConfig and
 * Plc_NetInit set up the CAN network from its block and SR29, SR30, SR31 and SR61.
 */
#include "core/plc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <iterator>
#include <vector>

#include "board/board.h"
#include "core/cfmgr.h"
#include "core/command.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/rtc.h"
#include "core/timer.h"
#include "core/util.h"
#include "drivers/candrv.h"
#include "drivers/network.h"
#include "drivers/scanner.h"
#include "drivers/sr_tvcan.h"
#include "drivers/sci.h"
#include "iec/vm/t5vm.h"
#include "ladder/file.h"
#include "ladder/logic.h"
#include "net/dpr.h"
#include "net/enet.h"
#include "serial/promgr.h"
#include "serial/sms.h"
#include "serial/talk.h"

// Force table read by ApplyForces: bytes 0-1 hold the input-force count, bytes 2-3 the
// output-force count, then 6-byte entries; at most (256 - 4) / 6 = 42 entries are ever read.
uint8_t io_force[256];
// Per-slot configuration rebuilt by each IoConfig call; config points into io_config_bl.data and
// is only set for a slot whose module matches.
IoSlotConfig io_cfg[IO_SLOTS];
// Module identifiers as get_io_info reports them, IO_EMPTY until the first IoConfig asks; it has
// four entries though there are three slots, and the slot summary reports all four.
uint16_t io_init[4] = {IO_EMPTY, IO_EMPTY, IO_EMPTY, IO_EMPTY};
// Status codes from IoConfig: 1 empty as configured, 2 matching, 3 configured but missing, 4
// different module, 5 module fitted but not configured, 6 unsupported.
uint8_t slot_status[IO_SLOTS];
// Bytes 6-7 hold the network mode word; NetworkEnabled is true only when it equals 1.
uint8_t net_cfg[12];
// Set by Plc_NetInit so that the next CanStatistics read asks _Can_Data to clear the counters;
// cleared after every read.
uint8_t NetStatsClear = 0;
// While nonzero, PlcScan skips Net_RxHandler.
uint8_t dup_id_test = 0;
// Sixteen times the running average scan time, in time-base ticks; 0 makes the next measured scan
// restart the average.
uint32_t scan_total = 0;
// Four 23-byte slot entries (92 bytes) plus six bytes left at zero; IoConfig copies the whole 98
// bytes into the registers from SR64 on.
uint8_t Cmd_SS_Info[98];

// Row k: first digital input, digital output, analog input, analog output as image byte offsets;
// only row 0 is used (local I/O is packed from I1, Q1, AI1, AQ1 on).
uint32_t PlcIoNormal[8][4] = {
    {896, 1152, 1920, 2944},           {896 + 32, 1152 + 32, 1920 + 128, 2944 + 128},
    {896 + 64, 1152 + 64, 1920 + 256, 2944 + 256}, {896 + 96, 1152 + 96, 1920 + 384, 2944 + 384},
    {896 + 128, 1152 + 128, 1920 + 512, 2944 + 512}, {896 + 160, 1152 + 160, 1920 + 640, 2944 + 640},
    {896 + 192, 1152 + 192, 1920 + 768, 2944 + 768}, {896 + 224, 1152 + 224, 1920 + 896, 2944 + 896},
};

namespace {

// State shared by ClockBits and ScanStatistics; every value is a 16-bit time-base reading, and
// differences are taken modulo 65536 so a wrap of the counter does no harm.
struct ScanClock {
    bool started = false;
    uint16_t s3 = 0, s4 = 0, s5 = 0;  // time base at the last toggle of S3, S4, S5
    uint16_t prev = 0;                // start of the previous scan
    uint16_t stat_start = 0;          // start of the previous measured scan
} g_clock;

// False until the first mode change, which therefore skips AutoSaveRegisters.
bool g_mode_called = false;

constexpr uint32_t kTicksPerSecond = 10000;  // of the 100-us time base
// Identifiers that, when the module in slot 1 reports one of them, make each scan call
// EtnEmailScan.
constexpr uint16_t kCellularModems[] = {0xDF0F, 0xBF0F, 0x6F0F, 0xEF0F, 0x6E0F, 0xEE0F, 0xAF0F, 0xAE0F};

// IEC register exchange only runs once the runtime exists and its variables have been enumerated.
bool IecEnumerated() { return ValtrixRuntime && valtrix_variables_enumerateded; }

// Toggles S3 every 50 ticks (5 ms), S4 every 500 (50 ms) and S5 every 5000 (0.5 s), so their
// periods are 10 ms, 100 ms and 1 s.
void ClockBits(uint16_t now)
{
    // The first call sets all three bits and starts every period from this scan.
    if (!g_clock.started) {
        g_clock.started = true;
        S_Put(3, true);
        S_Put(4, true);
        S_Put(5, true);
        g_clock.s3 = g_clock.s4 = g_clock.s5 = now;
    } else {
        uint16_t elapsed = static_cast<uint16_t>(now - g_clock.prev);
        // After a short scan the mark steps by exactly 50, so no drift builds up; after a long
        // scan it jumps to now instead of toggling on every scan to catch up. Example: s3 = 100,
        // now = 160; prev = 140 gives elapsed 20 and s3 = 150, while prev = 90 gives elapsed 70
        // and s3 = 160.
        if (static_cast<uint16_t>(now - g_clock.s3) > 49) {
            S_Put(3, !S_Get(3));
            g_clock.s3 = elapsed <= 49 ? static_cast<uint16_t>(g_clock.s3 + 50) : now;
        }
        if (static_cast<uint16_t>(now - g_clock.s4) >= 500) {
            S_Put(4, !S_Get(4));
            g_clock.s4 = elapsed < 500 ? static_cast<uint16_t>(g_clock.s4 + 500) : now;
        }
        // S5 is never resynchronised: after a long stall it toggles on each later scan until its
        // mark catches up with now.
        if (static_cast<uint16_t>(now - g_clock.s5) >= 5000) {
            S_Put(5, !S_Get(5));
            g_clock.s5 = static_cast<uint16_t>(g_clock.s5 + 5000);
        }
    }
    g_clock.prev = now;
}

// Keeps the local clock (SR44 on), UTC (SR212), time zone (SR210) and DST (SR211) in step. The
// local clock steps from the time base; UTC is refreshed after one second (10000 ticks). A zone
// change marks UTC as changed, and the local clock is then rebuilt from UTC. A clock written by
// the user makes UTC follow it, and the system time is set when NTP_UserModifiedTime is set and
// CmdRun is 255.
void ClockRegisters()
{
    uint8_t* local = plc_reg + 2 * SR_Word(44);
    uint8_t* utc = plc_reg + 2 * SR_Word(212);
    uint8_t* zone = plc_reg + 2 * SR_Word(210);
    uint8_t* dst = plc_reg + 2 * SR_Word(211);
    // The scan read the time base a moment ago (fpga_port): the clocks step from that reading.
    RtcGetAt(local, [] { return fpga_port; });
    if (fpga_port - UtcTimeMark >= kTicksPerSecond)
        UtcUpdate(nullptr);
    if (SR(210) != timezoneValue) {
        timezoneValue = SR(210);
        // Bit 15 of SR210 set gives 0 to both timezoneModField and timezoneAdvance; clear gives 1.
        timezoneModField = timezoneAdvance = (timezoneValue & 0x8000) ? 0 : 1;
        UtcChanged = 1;
    }
    if (UtcChanged) {
        SyncRtcWithUtc(local, utc, zone, dst);
        UtcChanged = 0;
    }
    if (RtcUpdated) {
        SyncUtcWithRtc(local, utc, zone, dst);
        RtcUpdated = 0;
        if (NTP_UserModifiedTime && CmdRun == 255) {
            uint32_t t[2];
            UtcGet(utc, t);
            Board_SetSystemTime(t[0]);
            NTP_UserModifiedTime = 0;
        }
    }
}

// The fieldbus slave places its points where its configuration says, in 32-bit fields: [0] the
// node count (a value up to 1024, else a register holding it), then the references of its areas.
uint32_t BusField(int slot, int field)
{
    const IoSlotConfig& c = io_cfg[slot];
    const uint32_t at = 4u * static_cast<uint32_t>(field);
    return at + 4 <= c.config_size ? GetLe32(c.config + at) : 0;
}

// The node count of a fieldbus slave's configuration, 0 when it names nothing readable.
uint32_t BusNodeCount(int slot)
{
    uint32_t count = BusField(slot, 0);
    if (count > 1024) {
        uint8_t w[2] = {};
        if (!PlcReg_Get(w, count, 16))
            return 0;
        count = GetLe16(w);
    }
    return count;
}

// Resolves a slave's digital area from first_field and its analog area from first_field + 4. It
// refuses a node count outside 1..125 or an unresolved area. A width of 0 bits is asked as 1 so
// the lookup still gets a size. Example for analog_offset: 16 digital bits give 2 * ((2 + 1) / 2 +
// 8) = 18.
bool BusModuleAddress(int slot, int first_field, uint32_t digital_bits, uint8_t*& digital, uint8_t*& analog,
                      uint32_t& analog_offset)
{
    const uint32_t count = BusNodeCount(slot);
    if (count < 1 || count > 125)
        return false;
    digital = PlcReg_Ptr(BusField(slot, first_field), digital_bits ? digital_bits : 1);
    analog = PlcReg_Ptr(BusField(slot, first_field + 4), 16);
    analog_offset = 2 * ((digital_bits / 8 + 1) / 2 + 8);
    return digital && analog;
}

// Keeps a slot's point exchange inside the image whatever counts a module reports.
bool FitsImage(const uint8_t* p, uint32_t bytes)
{
    return p >= plc_reg && static_cast<uint32_t>(p - plc_reg) + bytes <= PLC_REG_SIZE;
}

// Local slots are packed one after another from I1 and AI1 (or Q1 and AQ1), in slot order. Each
// slot takes its digital count rounded up to whole bytes, so slot 0 with 12 inputs takes 16 bits
// and slot 1 starts 2 bytes later. A fieldbus module in slot 1 or 2 uses its own configured areas
// and does not move the packing pointers. When writing outputs, each slot with a fitted module is
// then serviced.
void ExchangeSlots(bool outputs)
{
    uint8_t* digital = plc_reg + PlcIoNormal[0][outputs ? 1 : 0];
    uint8_t* analog = plc_reg + PlcIoNormal[0][outputs ? 3 : 2];
    for (int slot = 0; slot < IO_SLOTS; ++slot) {
        const IoSlotConfig& c = io_cfg[slot];
        uint32_t bits = ((outputs ? c.dq : c.di) + 7u) / 8u * 8u;
        uint32_t words = outputs ? c.aq : c.ai;
        if (slot > 0 && IoIsBusModule(c) && c.config) {
            uint8_t *d = nullptr, *a = nullptr;
            uint32_t offset = 0;
            if (BusModuleAddress(slot, outputs ? 3 : 1, bits, d, a, offset)) {
                if (outputs) {
                    IoPutQs(d, slot, 0x80, static_cast<int>(bits));
                    IoPutAQs(a, slot, static_cast<int>(offset), static_cast<int>(words));
                } else {
                    IoGetIs(d, slot, 0x80, static_cast<int>(bits));
                    IoGetAIs(a, slot, static_cast<int>(offset), static_cast<int>(words));
                }
            }
        } else {
            // A slot whose points would run past the image is skipped without moving the pointer,
            // so later slots pack into its place.
            if (bits && FitsImage(digital, bits / 8)) {
                if (outputs)
                    IoPutQs(digital, slot, 0, static_cast<int>(bits));
                else
                    IoGetIs(digital, slot, 0, static_cast<int>(bits));
                digital += bits / 8;
            }
            if (words && FitsImage(analog, 2 * words)) {
                if (outputs)
                    IoPutAQs(analog, slot, 0, static_cast<int>(words));
                else
                    IoGetAIs(analog, slot, 0, static_cast<int>(words));
                analog += 2 * words;
            }
        }
        if (outputs && io_init[slot] != IO_EMPTY)
            IoService(slot);
    }
}

// Force entries: {image word index, AND mask, OR mask}; the output forces follow the input forces.
void ApplyForces(bool outputs)
{
    constexpr uint32_t kMaxEntries = (sizeof io_force - 4) / 6;
    uint32_t inputs = GetLe16(io_force), outs = GetLe16(io_force + 2);
    uint32_t first = outputs ? inputs : 0;
    uint32_t count = outputs ? outs : inputs;
    for (uint32_t i = first; i < first + count && i < kMaxEntries; ++i) {
        const uint8_t* e = io_force + 4 + 6 * i;
        uint32_t word = GetLe16(e);
        // The word at index word occupies bytes 2*word and 2*word+1, so both must lie inside the
        // image.
        if (2 * word + 2 > PLC_REG_SIZE)
            continue;  // an index outside the image forces nothing
        Reg_SetWord(word, static_cast<uint16_t>((Reg_Word(word) & GetLe16(e + 2)) | GetLe16(e + 4)));
    }
}

// Measures from the previous call to now, but only while S1 and S10 are both clear. stat_start
// still moves on skipped scans, so each measurement spans exactly one scan. SR6 is the average:
// scan_total replaces one sixteenth per scan. Example: total 160 (SR6 10) and t = 26 give 176 and
// SR6 = 11. SR7 keeps the minimum and SR8 the maximum.
void ScanStatistics(uint16_t now)
{
    if (!S_Get(1) && !S_Get(10)) {
        uint16_t t = static_cast<uint16_t>(now - g_clock.stat_start);
        if (scan_total == 0) {
            scan_total = 16u * t;
            SR_Put(6, t);
        } else {
            scan_total = scan_total - SR(6) + t;
            SR_Put(6, static_cast<uint16_t>(scan_total / 16));
        }
        if (t < SR(7))
            SR_Put(7, t);
        if (t > SR(8))
            SR_Put(8, t);
    }
    g_clock.stat_start = now;
}

// SR11-SR12 take the program size as a double word; SR23 takes the low 16 bits of the check word.
void SetProgramRegisters()
{
    SR_PutDword(11, ladder_bl.size);
    SR_Put(23, static_cast<uint16_t>(ladder_bl.check));
}

void OnlineChangeIecSwap();

// Handshake through SR193, written back at the end of each call. Outside OLP mode, bits 0 and 2
// together save the ladder and clear the low byte. In OLP mode, bit 1 swaps in the staged program
// across scans: 0x03 becomes 0x0B, then 0x17 with the copy made, then 0x05. Bit 5 reloads the
// stored ladder instead: 0x21 becomes 0x29, then 0x31 after LoadLadder, then 0.
void OnlineChange()
{
    uint16_t f = SR(193);
    if (!OLPMode) {
        if ((f & 0x05) == 0x05) {
            SaveLadder();
            f &= 0xFF00;
        }
    } else if (f & 0x01) {
        if (f & 0x02) {
            if (f & 0x10) {
                f &= ~0x12;
            } else if (!(f & 0x08)) {
                f |= 0x08;
            } else {
                f = static_cast<uint16_t>((f & ~0x08) | 0x14);
                if (!IecEnumerated()) {
                    // The staged size is capped at the capacity of ladder_bl.data.
                    uint32_t size = std::min(ladder_olp.size, static_cast<uint32_t>(sizeof ladder_bl.data));
                    ladder_bl.check = ladder_olp.check;
                    ladder_bl.size = size;
                    std::memcpy(ladder_bl.data, ladder_olp.data, size);
                    Logic_ProgramChanged();
                    SetProgramRegisters();
                } else if (ladder_bl.size >= 12 && GetLe16(ladder_bl.data) == 0x004A &&
                           std::memcmp(ladder_bl.data + 4, "XTI", 4) == 0) {
                    OnlineChangeIecSwap();
                    f &= 0xFF00;
                }
            }
        } else if (f & 0x20) {
            if (f & 0x10) {
                f = 0;
            } else if (!(f & 0x08)) {
                f |= 0x08;
            } else {
                f = static_cast<uint16_t>((f & ~0x0C) | 0x10);
                LoadLadder();
                SetProgramRegisters();
            }
        }
    }
    SR_Put(193, f);
}

// The IEC half of the switch: the runtime already runs the changed code ("t5.upd"); the stored
// program takes it in place of its IEC code, with the staged variable-location table and the
// data after it, so that the next start runs the changed application.
void OnlineChangeIecSwap()
{
    constexpr uint32_t kHeader = 16;
    constexpr uint32_t kTable = 4 * VALTRIX_VARLOC_COUNT;
    OLPMode = 0;
    std::vector<uint8_t> code;
    if (FILE* f = std::fopen(Board_Path("/mnt/cfg/t5.upd").c_str(), "rb")) {
        uint8_t buf[4096];
        // Reads t5.upd in 4096-byte blocks until fread returns 0; a missing file leaves code empty
        // and the swap refused.
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            code.insert(code.end(), buf, buf + n);
        std::fclose(f);
    }
    const uint32_t staged = std::min(ladder_olp.size, NvBlock<4u << 20>::capacity);
    const uint64_t size = kHeader + code.size() + (staged > 4 ? staged - 4 : 0);
    // Refused with no code, with staged data too short to hold its leading word, the table and one
    // more word, or with a result larger than the storage block.
    if (code.empty() || staged < 4 + kTable + 4 || size > NvBlock<4u << 20>::capacity) {
        std::printf("On-line change not stored\n");
        return;
    }
    ReplaceFile(Board_Path("/mnt/cfg/t5.cod"), {{code.data(), code.size()}}, 0600, true);
    PutLe32(ladder_olp.data + 4 + kTable, 1);
    ladder_olp.check = (ladder_olp.check & 0xFFFF0000u) | crc16(ladder_olp.data, staged);
    uint8_t* image = ladder_bl.data;
    std::memcpy(image + kHeader, code.data(), code.size());
    std::memcpy(image + kHeader + code.size(), ladder_olp.data + 4, staged - 4);
    PutLe32(image + 8, static_cast<uint32_t>(code.size()));
    ladder_bl.size = static_cast<uint32_t>(size);
    ladder_bl.check = (ladder_bl.check & 0xFFFF0000u) | crc16(image, ladder_bl.size);
    Logic_ProgramChanged();
    SetProgramRegisters();
    ValtrixI0_VarLoc = image + kHeader + code.size();
    ValtrixI0_VarLocCount = VALTRIX_VARLOC_COUNT;
    // The running database kept its place: the registers the changed application maps follow it
    // from the next scan on.
    ValtrixBuildExchange();
    T5SaveLadderPgm();
}

// A return of -1 from LogicUpdate lets the scan go on; any other value is taken as a fault
// address. Outside OLP mode a fault stores that address in SR53, sets the program fault bit and
// goes idle. In OLP mode with SR193 bit 2 set, it reloads the stored ladder and sets SR193 to
// 0x100.
void RunLogic()
{
    // Every writer of the image says so; a new check word or size (what any writer leaves) is
    // taken as a change as well.
    static uint32_t check = 0, size = 0;
    if (ladder_bl.check != check || ladder_bl.size != size) {
        check = ladder_bl.check;
        size = ladder_bl.size;
        Logic_ProgramChanged();
    }
    int32_t at = LogicUpdate(ladder_bl.data, ladder_bl.size);
    if (at == -1)
        return;
    if (!OLPMode) {
        SR_PutDword(53, static_cast<uint32_t>(at));
        SR_Put(4, SR(4) | SR4_PROGRAM_FAULT);
        SetPlcMode(MODE_IDLE);
    } else if (SR(193) & 0x04) {
        LoadLadder();
        SR_Put(193, 0x100);
        SetProgramRegisters();
    }
}

// The transmit load goes to SR190 and the total load to SR187, both capped at 1000. Example: s[0]
// = 700 and s[1] = 450 give SR190 = 700 and SR187 = 1000. NetStatsClear is reset even when no
// statistics come back.
void CanStatistics()
{
    uint16_t* s = _Can_Data(0, NetStatsClear);
    NetStatsClear = 0;
    if (!s)
        return;
    uint16_t load_tx = std::min<uint16_t>(s[0], 1000);
    SR_Put(190, load_tx);
    SR_Put(187, static_cast<uint16_t>(std::min<uint32_t>(load_tx + s[1], 1000)));
    SR_Put(191, s[2]);
    SR_Put(192, s[3]);
    SR_Put(189, s[4]);
    SR_Put(188, s[5]);
    SR_Put(51, s[7]);
}

bool NetworkEnabled() { return GetLe16(net_cfg + 6) == 1; }

}  // namespace

// Inputs are read before input forces, so a force wins over the fresh reading; output forces are
// applied before the slots are written. S6 enables the slot exchange and S12 the forces. SR5 is
// checked again after the logic because RunLogic can switch to idle.
void PlcScan()
{
    uint16_t now = static_cast<uint16_t>(FPGA_GetFrt());
    // S9 only ever sets ValtrixS9; clearing it here is not done.
    if (S_Get(9))
        ValtrixS9 = 1;
    ClockBits(now);
    ClockRegisters();
    if (!dup_id_test)
        Net_RxHandler();
    for (uint16_t id : kCellularModems)
        if (io_init[1] == id) {
            EtnEmailScan(0);
            break;
        }
    if (IecEnumerated()) {
        ValtrixUpdateWordSRRegs();
        ValtrixUpdateBitSysRegs();
    }
    if (SR(5) != MODE_IDLE) {
        if (S_Get(6))
            ExchangeSlots(false);
        // Input forces run only when the input count is nonzero; output forces run whenever S12 is
        // set.
        if (S_Get(12) && GetLe16(io_force) != 0)
            ApplyForces(false);
        if (IecEnumerated()) {
            ValtrixUpdateBitInputRegs();
            ValtrixUpdateWordInputRegs();
        }
        if (SR(5) == MODE_RUN || SR(5) == MODE_RUN_CHANGE) {
            ScanStatistics(now);
            OnlineChange();
            RunLogic();
        }
        if (SR(5) != MODE_IDLE) {
            if (S_Get(12))
                ApplyForces(true);
            if (S_Get(6))
                ExchangeSlots(true);
            if (IecEnumerated()) {
                ValtrixUpdateBitOutputRegs();
                ValtrixUpdateWordOutputRegs();
            }
            PMGR_Scan();
            SMS_Scanner();
            LOG_Update();
            DLOG_Update();
        }
    }
    // Example: SR31 = 8 gives (2 + 1) % 256 = 3.
    Net_SendPackets((SR(31) / 4 + 1) % 256);
    CanStatistics();
    NetStatusDecode();
    if (NetworkEnabled() && !Cmd_Downloading) {
        KovoScanner();
        // Cmd_Downloading is checked again because a download may begin during KovoScanner.
        if (!Cmd_Downloading)
            Sr_TvcanIo();
    }
    Etn_UpdateStatus();
}

// The mode-block bit forces idle for every mode except run-change. Modes outside 0..4, or equal to
// the current one, are ignored. SR5 briefly holds the new mode while AutoSaveRegisters runs, then
// is restored so the rest still compares against the old mode. Any mode except run ends OLP mode.
void SetPlcMode(int mode)
{
    if (mode != MODE_RUN_CHANGE && (SR(4) & SR4_MODE_BLOCK))
        mode = MODE_IDLE;
    int old = SR(5);
    if (mode > 4 || mode < 0 || mode == old)
        return;
    if (g_mode_called) {
        SR_Put(5, static_cast<uint16_t>(mode));
        AutoSaveRegisters();
        SR_Put(5, static_cast<uint16_t>(old));
    }
    g_mode_called = true;
    if (mode != MODE_RUN)
        OLPMode = 0;
    // Leaving idle restarts the IEC runtime from its first run and starts the PMGR, SMS and log
    // services.
    if (old == MODE_IDLE) {
        if (ValtrixRuntime) {
            ValtrixStop();
            ValtrixFirstRun = 0;
            ValtrixStart();
        }
        PMGR_Start();
        SMS_Start();
        LOG_Start();
    }
    if (mode == MODE_IDLE) {
        IoStop();
        PMGR_Stop();
        SMS_Stop();
        LOG_Stop();
        if (IecEnumerated())
            iVmAlive = 3;
        FILE_StopWorkers();
    } else if (mode == MODE_RUN || mode == MODE_RUN_CHANGE) {
        // Coming back from hold keeps I/O running, sets S10 and restarts the scan statistics; from
        // any other mode I/O starts again.
        if (old == MODE_HOLD) {
            S_Put(10, true);
            SR_Put(7, 0xFFFF);
            SR_Put(8, 0);
            SR_Put(6, 0);
            scan_total = 0;
        } else {
            IoStart();
        }
    }
    // These comparisons use the numeric order of the MODE_ constants. The reset covers the scan
    // average, reopens talk ports that were open, closes talk on both ports and clears
    // Cmd_Override.
    bool leaves_run = (old == MODE_HOLD && mode <= MODE_IO) ||
                      ((old == MODE_RUN || old == MODE_RUN_CHANGE) && mode <= MODE_RUN_CHANGE);
    if (leaves_run) {
        SR_Put(6, 0);
        scan_total = 0;
        for (int port = 0; port < 2; ++port)
            if (TalkOpened(port))
                Vcomm_Drv[port].Open(port, tvcan_mode);
        TalkClosed(0);
        TalkClosed(1);
        Cmd_Override = 0;
    }
    SR_Put(5, static_cast<uint16_t>(mode));
}

void PlcInit(int all) { PlcRegInit(all); }

// S2 set clears every node's heartbeat and guard times. Nodes outside the own range SR29 to SR29 +
// SR61 - 1 lose their data validity; for example, SR29 = 5 and SR61 = 2 keep only ids 5 and 6. The
// image is copied into old_reg, the statistics restart with S1 set, and IO_START goes to slots 0
// and 1 only.
void IoStart()
{
    PlcTmpClear();
    if (S_Get(2))
        for (NetNodeData& n : Net_Data)
            n.hb_time = n.gd_time = 0;
    uint32_t first = SR(29), last = SR(29) + SR(61);
    for (uint32_t id = 0; id < NET_NODES; ++id)
        if (id < first || id >= last)
            Net_Data[id].dig_valid = Net_Data[id].ana_valid = 0;
    PlcOldInit();
    scan_total = 0;
    SR_Put(7, 0xFFFF);
    S_Put(1, true);
    SR_Put(8, 0);
    SR_Put(6, 0);
    for (uint8_t slot = 0; slot < 2; ++slot) {
        IoMessage start {};
        start.opcode = IO_START;
        start.slot = slot;
        io_driver(&start);
    }
}

namespace {

// Module variants that may stand in for each other: row = installed variant, bit = configured.
constexpr uint8_t kVariantAccept[4] = {0b1101, 0b0010, 0b1100, 0b1100};

// Identifiers match exactly, or both read 0xF800 once bits 9-10 are masked, and those bits then
// pick a kVariantAccept row and bit. Example: installed 0xF800 (variant 0) and configured 0xFC00
// (variant 2) meet bit 2 of 0b1101, so they match.
bool SameModule(uint16_t installed, uint16_t configured)
{
    if (installed == configured)
        return true;
    if ((installed & 0xF9FF) != 0xF800 || (configured & 0xF9FF) != 0xF800)
        return false;
    return kVariantAccept[(installed >> 9) & 3] & (1 << ((configured >> 9) & 3));
}

// The name is first filled with spaces, and text longer than the field is cut off.
void SlotText(int slot, char status, const char* text)
{
    io_cfg[slot].status = static_cast<uint8_t>(status);
    std::memset(io_cfg[slot].name, ' ', sizeof io_cfg[slot].name);
    std::memcpy(io_cfg[slot].name, text, std::min(std::strlen(text), sizeof io_cfg[slot].name));
}

// A module that does not match the configuration is named as its driver reports it; it is
// queried, never configured.
void ModuleText(int slot, char status)
{
    SlotText(slot, status, "I/O: ");
    IoQuery(&io_cfg[slot], slot);
    io_cfg[slot].status = static_cast<uint8_t>(status);
    std::memcpy(io_cfg[slot].name, "I/O: ", 5);
}

}  // namespace

namespace {

// The modules fitted are asked once after power-up, at the first configuration.
bool g_io_asked = false;
// One bit per slot, taken from IoInit; a set bit gives that slot status 6.
uint16_t g_io_unsupported = 0;

}  // namespace

// The block is a run of records, each a 16-bit type, a 16-bit length and data padded to 4 bytes;
// each slot takes the next record. A 0xFFFF type or the end of the block means no module
// configured. A 0xFFFF record does not advance pos, so every later slot reads it too. Example:
// length 6 advances pos by 4 + 8 = 12.
int IoConfig(int)
{
    const uint8_t* block = io_config_bl.data;
    uint32_t size = std::min(io_config_bl.size, static_cast<uint32_t>(sizeof io_config_bl.data));
    if (NetworkEnabled()) {
        InitKovoScanner(block);
        Sr_TvcanInit(block);
    }
    if (!g_io_asked) {
        g_io_asked = true;
        get_io_info(io_init);
        g_io_unsupported = static_cast<uint16_t>(IoInit(io_init, 3));
    }

    bool error = false;
    uint32_t pos = 0;
    for (int slot = 0; slot < IO_SLOTS; ++slot) {
        IoSlotConfig& c = io_cfg[slot];
        c.config = nullptr;
        uint16_t type = 0xFFFF, length = 0;
        if (pos + 4 <= size) {
            type = GetLe16(block + pos);
            length = GetLe16(block + pos + 2);
        }
        uint16_t configured = type == 0xFFFF ? IO_EMPTY : type;
        uint16_t installed = io_init[slot];
        uint8_t st;
        if (g_io_unsupported & (1u << slot))
            st = 6;
        else if (SameModule(installed, configured))
            st = installed == IO_EMPTY ? 1 : 2;
        else if (installed == IO_EMPTY)
            st = 3;
        else if (configured == IO_EMPTY)
            st = 5;
        else
            st = 4;
        c.config_size = 0;
        // Only a matching slot gets its configuration data, and only when the record lies wholly
        // inside the block.
        if (st == 2 && length != 0 && pos + 4 + length <= size) {
            c.config = block + pos + 4;
            c.config_size = length;
        }
        if (type != 0xFFFF)
            pos += 4 + ((length + 3u) & ~3u);
        slot_status[slot] = st;

        c.di = c.dq = c.ai = c.aq = 0;
        switch (st) {
        case 1:
            SlotText(slot, ' ', "I/O: Empty ");
            break;
        case 2: {
            c.status = 0;
            c.ok = 0;
            IoCfg(&c, slot);
            // 'f' when IoCfg left a nonzero status, 'c' when it left ok at 0, a space when the
            // slot is configured correctly.
            char ch = c.status ? 'f' : (c.ok == 0 ? 'c' : ' ');
            c.status = static_cast<uint8_t>(ch);
            std::memcpy(c.name, "I/O: ", 5);
            error |= ch != ' ';
            // A fieldbus module in slot 1 with a valid node count writes that count to its EEPROM;
            // otherwise 0xFE 0xFE go to the register named by field 9.
            if (IoIsBusModule(c) && c.config && slot == 1) {
                const uint32_t nodes = BusNodeCount(slot);
                if (nodes >= 1 && nodes <= 125) {
                    const auto node = static_cast<uint8_t>(nodes);
                    write_io_eeprom(IO_IDPBS[slot], 0xFC, 1, &node, 3);
                } else {
                    static constexpr uint8_t kBad[2] = {0xFE, 0xFE};
                    PlcReg_Set(BusField(slot, 9), kBad, 16);
                }
            }
            break;
        }
        case 3: SlotText(slot, '-', "I/O Missing"); break;
        case 4: ModuleText(slot, '?'); break;
        case 5: ModuleText(slot, '+'); break;
        default: SlotText(slot, '*', "Unsupported"); break;
        }
        if (slot >= 2 && st != 2) {
            // No Ethernet configuration is applied: the Ethernet side sees none.
            EtnConfp = nullptr;
            EtnConfSize = 0;
        }
        if (st != 1 && st != 2)
            error = true;
        // IoQuery in ModuleText receives the slot configuration, so the counts are zeroed again
        // after the switch. ExchangeSlots then moves nothing for any slot without status 2.
        if (st != 2)
            c.di = c.dq = c.ai = c.aq = 0;
    }
    // Any error clears S6, which stops the slot exchange, sets the I/O configuration bit in SR4
    // and stops I/O.
    if (error) {
        S_Put(6, false);
        SR_Put(4, SR(4) | SR4_IO_CONFIG);
        IoStop();
    } else {
        SR_Put(4, SR(4) & ~SR4_IO_CONFIG);
    }

    std::memset(Cmd_SS_Info, 0, sizeof Cmd_SS_Info);
    // The fourth entry carries only the identifier, since there are three configured slots.
    for (int slot = 0; slot < 4; ++slot) {
        uint8_t* e = Cmd_SS_Info + 23 * slot;
        PutLe16(e, io_init[slot]);
        if (slot < IO_SLOTS) {
            e[2] = io_cfg[slot].status;
            std::memcpy(e + 3, io_cfg[slot].name, sizeof io_cfg[slot].name);
        }
    }
    std::memcpy(plc_reg + 2 * SR_Word(64), Cmd_SS_Info, sizeof Cmd_SS_Info);
    return error ? 1 : 0;
}

// With bit 7 of the first byte set, SR31 takes the low 7 bits. SR61 takes the second byte, or 1
// when the first 16-bit word is below 256 (second byte zero). Up to 10 further bytes are kept, and
// the network starts only if their mode word is 1. Example: 0x85, 0x03 gives SR31 = 5 and SR61 =
// 3. Without bit 7 the mode is forced to 1 and the network always starts.
void NetConfig()
{
    const uint8_t* cfg = net_config_bl.data;
    uint32_t size = std::min(net_config_bl.size, static_cast<uint32_t>(sizeof net_config_bl.data));
    if (size >= 2 && (cfg[0] & 0x80)) {
        SR_Put(31, cfg[0] & 0x7F);
        SR_Put(61, GetLe16(cfg) < 256 ? 1 : cfg[1]);
        net_cfg[0] = cfg[0] & 0x7F;
        net_cfg[1] = static_cast<uint8_t>(SR(61));
        std::memset(net_cfg + 2, 0, 10);
        std::memcpy(net_cfg + 2, cfg + 2, std::min<uint32_t>(10, size - 2));
        if (NetworkEnabled())
            Plc_NetInit();
        return;
    }
    if (size >= 2) {
        SR_Put(31, cfg[0]);
        SR_Put(61, GetLe16(cfg) < 256 ? 1 : cfg[1]);
    } else {
        SR_Put(61, 1);
        SR_Put(31, 0);
    }
    std::memset(net_cfg + 2, 0, 10);
    PutLe16(net_cfg + 6, 1);
    Plc_NetInit();
}

// Built from SR30 (baud), SR29 (first id), SR61 (id count) and bit 1 of SR31 (compact), with a
// 100-us tick. Setting NetStatsClear makes the next CanStatistics read start the counters afresh.
void Plc_NetInit()
{
    NetParams p {};
    p.counter = 0;
    p.tick_us = 100;
    p.baud = static_cast<uint8_t>(SR(30));
    p.fixed2 = 2;
    p.fixed3 = 3;
    p.mode = static_cast<uint8_t>(GetLe16(net_cfg + 6));
    p.first_id = static_cast<uint8_t>(SR(29));
    p.id_count = static_cast<uint8_t>(SR(61));
    p.compact = (SR(31) >> 1) & 1;
    Net_Init(&p);
    NetStatsClear = 1;
    _Can_SetEvent(0, 0, nullptr);
}

// Net_Status bits 0-1 set the CAN fault bit and bit 2 the duplicate-id bit, each cleared when
// absent. A locked-up CAN controller is restarted only on a rising edge of S5, at most once a
// second.
void NetStatusDecode()
{
    static bool last_s5 = false;
    uint8_t st = Net_Status();
    uint16_t sr4 = SR(4);
    sr4 = (st & 0x03) ? (sr4 | SR4_CAN_FAULT) : (sr4 & ~SR4_CAN_FAULT);
    sr4 = (st & 0x04) ? (sr4 | SR4_DUP_ID) : (sr4 & ~SR4_DUP_ID);
    SR_Put(4, sr4);
    bool s5 = S_Get(5);
    if (_Can_Lockup() && s5 && !last_s5)
        Net_Restart();
    last_s5 = s5;
}

// dup_id_test suspends and resumes the receive handling done by each scan.
void Plc_StopRxHandler() { dup_id_test = 1; }
void Plc_ResumeRxHandler() { dup_id_test = 0; }

// With io_init back at IO_EMPTY and g_io_asked false, the next IoConfig asks the modules again.
void Plc_PowerUp()
{
    std::memset(io_force, 0, sizeof io_force);
    for (IoSlotConfig& c : io_cfg)
        c = {};
    std::fill(std::begin(io_init), std::end(io_init), IO_EMPTY);
    std::memset(slot_status, 0, sizeof slot_status);
    std::memset(net_cfg, 0, sizeof net_cfg);
    NetStatsClear = 0;
    dup_id_test = 0;
    scan_total = 0;
    std::memset(Cmd_SS_Info, 0, sizeof Cmd_SS_Info);
    g_clock = {};
    g_mode_called = false;
    g_io_asked = false;
    g_io_unsupported = 0;
}
