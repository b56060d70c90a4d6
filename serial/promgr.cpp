// Protocol manager: the downloaded table, each driver's image written and loaded, the services
// and timers it gets, and the start and stop of all drivers at mode changes.
#include "serial/promgr.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <iterator>

#include "board/board.h"
#include "core/hdisk.h"
#include "core/main.h"
#include "core/plc_state.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "core/util.h"
#include "drivers/sci.h"
#include "serial/promgr_internal.h"
#include "serial/talk.h"
#include "serial/vcommetn.h"

// Points at the stored table's data from the start; TakeTable sets promgr_table_size, which stays
// 0 after power-up until a table is taken.
const uint8_t* promgr_table = promgr_table_bl.data;
uint32_t promgr_table_size = 0;

DrvControlBlock dcb[PMGR_DRIVERS];
DrvTimer tcb[PMGR_TIMERS];
DrvDeviceBlock scb[PMGR_DRIVERS][PMGR_DEVICES];
DrvMessageBlock mcb[PMGR_DRIVERS][PMGR_MESSAGES];
uint16_t drvData[PMGR_DRIVERS][PMGR_DATA_WORDS];
uint8_t dataSeg[PMGR_DRIVERS * PMGR_DATA_SEGMENT];
DrvDeviceRow devTable[257];
const DrvExecHeader* pExecHdr_info[PMGR_DRIVERS];
void* LibHandle[PMGR_DRIVERS];
uint8_t port_switch[2];

// Holds the copy of the stored table that TakeTable makes. SetUpDriver keeps pointers into this
// copy for port configurations and device and message records, and PMGR_Config writes driver
// images from it.
alignas(8) uint8_t PmgrRunTable[decltype(promgr_table_bl)::capacity];
uint32_t PmgrRunSize = 0;
uint32_t PmgrRunCount = 0;
uint32_t PmgrFormat = 0;
PmgrHost pmgr_host[PMGR_DRIVERS];

namespace {

// Bit of an entry's port_mode. A driver with it set gets its Scan entry and its record areas
// straight from the table, and dcb flags get kFlagSelfScheduled, which PMGR_Stop checks before
// calling Exit.
constexpr uint16_t kSelfScheduled = 0x8000;
constexpr uint32_t kFlagSelfScheduled = 0x8000;
// The state StartDriver sets: a driver with a trigger register starts in state 5, any other in
// state 1.
constexpr uint8_t kDriverState5Trigger = 5, kDriverPollStart = 1;
// PMGR_Config overwrites the character four from the end, the '0' before ".so", with the driver
// index: driver 3 writes and loads "/dev/shm/drv3.so".
constexpr const char* kImagePath = "/dev/shm/drv0.so";

uint32_t Le32(const uint8_t* t, uint32_t at) { return GetLe32(t + at); }
uint16_t Le16(const uint8_t* t, uint32_t at) { return GetLe16(t + at); }

// Walks count records from offset, each carrying its own length at length_at; every record must
// hold at least min bytes and lie inside the table. `each` may refuse a record.
template <typename Each>
bool WalkRecords(const uint8_t* t, uint32_t size, uint32_t offset, uint32_t count, uint32_t length_at, uint32_t min,
                 Each each)
{
    // The offset is 64-bit, so adding a length read from the table cannot wrap past the size
    // check.
    uint64_t at = offset;
    for (uint32_t k = 0; k < count; ++k) {
        // The first min bytes must fit before the record's length field is read.
        if (at + min > size)
            return false;
        const uint32_t length = Le16(t, static_cast<uint32_t>(at + length_at));
        // A length below min is refused, which also stops a zero length from walking the same
        // record forever. Example: offset 100, size 140, records of 20 and 30 bytes: the first
        // ends at 120, and the second fails because 120 + 30 > 140.
        if (length < min || at + length > size || !each(static_cast<uint32_t>(at), length))
            return false;
        at += length;
    }
    return true;
}

// ---- serial and Ethernet slots ----

int SerialGetRx(int port)
{
    // port & 1 picks the driver of port 0 or 1 whatever higher bits the caller passes.
    const VcommDriver& d = Vcomm_Drv[port & 1];
    const int c = d.CheckRx(port) & 0xFF;
    // A low CheckRx byte of 0 or 0xFF reports nothing waiting. Otherwise the GetRx value is
    // sign-extended from 16 bits, so a 0xFFFF read also comes back as -1.
    if (c == 0 || c == 0xFF)
        return -1;
    return static_cast<int16_t>(d.GetRx(port));
}

// StartDriver installs this in place of the driver's PutTx when the start control call returns 1
// to 3.
int SerialPutTx(int port, int byte) { return Vcomm_Drv[port & 1].PutTx(port, byte); }

void SerialSlots(DrvServices& s, int port)
{
    // port is used unmasked here; StartDriver's callers only pass port bytes 0 and 1.
    const VcommDriver& d = Vcomm_Drv[port];
    s.Open = d.Open;
    s.FlushTx = d.FlushTx;
    s.PutTx = d.PutTx;
    s.DoTx = d.RtuTx;
    s.FlushRx = d.FlushRx;
    s.CheckRx = d.CheckRx;
    s.GetRx = SerialGetRx;
    s.InitWait = d.InitWait;
    s.WaitRx = d.WaitRx;
    s.IoCtl = d.IoCtl;
    s.PutnTx = d.PutnTx;
    s.Close = nullptr;
}

void EthernetSlots(DrvServices& s)
{
    s.Open = EtnVComm_Open;
    s.FlushTx = EtnVComm_FlushTx;
    s.PutTx = EtnPutTx;
    s.DoTx = EtnVComm_DoTx;
    s.FlushRx = EtnVComm_FlushRx;
    s.CheckRx = EtnVComm_CheckRx;
    s.GetRx = EtnVComm_GetRx;
    s.InitWait = EtnVComm_InitWait;
    s.WaitRx = EtnVComm_WaitRx;
    s.IoCtl = EtnVComm_IoCtl;
    s.PutnTx = nullptr;
    s.Close = EtnVComm_Close1;
}

// The port number of an Ethernet-side port byte: the lowest of bits 0x20, 0x40, 0x80 gives
// n = 1, 2, 3 and the number (low nibble) + 2n; otherwise the byte itself.
uint16_t EthernetPort(uint8_t byte)
{
    // 0x10 << n tests 0x20, 0x40 and 0x80 in turn. Example: 0x45 has 0x40 as its lowest such bit,
    // so n = 2 and the result is 5 + 4 = 9. 0x35 gives 5 + 2 = 7, and 0x12 comes back unchanged as
    // 18.
    for (int n = 1; n <= 3; ++n)
        if (byte & (0x10 << n))
            return static_cast<uint16_t>((byte & 0x0F) + 2 * n);
    return byte;
}

// The devTable rows from driver i's device definitions; a zero row ends them.
void BuildDeviceRows(int i)
{
    // Clearing the whole table leaves a zero row after the last device, and that row ends the
    // list.
    std::memset(devTable, 0, sizeof devTable);
    const DrvControlBlock& d = dcb[i];
    // j + 1 < 257 keeps the last row zero, so at most 256 devices are copied.
    for (uint32_t j = 0; j < d.run.device_count && j + 1 < std::size(devTable); ++j) {
        const uint8_t* def = d.run.device_blocks[j].definition;
        const uint16_t length = Le16(def, drvdef::DD_LENGTH);
        // Records no longer than DD_MIN have no flag byte: they count as 0 and keep the zero flags
        // from the memset.
        const uint8_t flag_byte = length > drvdef::DD_MIN ? def[drvdef::DD_FLAG_BYTE] : 0;
        DrvDeviceRow& r = devTable[j];
        r.address = Le32(def, drvdef::DD_ADDRESS);
        r.port = Le16(def, drvdef::DD_PORT);
        if (length > drvdef::DD_MIN)
            r.flags = flag_byte;
        r.marker = 0xA5;
        // With flag bit 1, the extended value also becomes the port. PMGR_ParseEntry refused such
        // records shorter than DD_EXTENDED + 4.
        if (flag_byte & 2) {
            r.extended = Le32(def, drvdef::DD_EXTENDED);
            r.port = r.extended;
        }
    }
}

// Steps 2-7 of a driver's start: its control block, trigger and status registers, bindings,
// statistics registers, services and port slots. false skips the driver.
bool SetUpDriver(int i, const DrvExecHeader* h)
{
    DrvControlBlock& d = dcb[i];
    const PmgrEntry& e = pmgr_host[i].e;
    d.run.resume_counter = 0;
    // Each driver gets its own PMGR_DATA_SEGMENT-byte slice of dataSeg.
    d.data_segment = dataSeg + static_cast<size_t>(i) * PMGR_DATA_SEGMENT;
    d.entries = h->entries;
    // The port configuration starts right at image_end; PMGR_ParseEntry checked that PC_BYTES fit
    // there.
    const uint8_t* port_config = PmgrRunTable + e.image_end;
    if (e.port_mode & kSelfScheduled) {
        d.flags = kFlagSelfScheduled;
        d.Scan = h->Scan;
        d.services.device = PmgrRunTable + e.device_offset;
        d.services.message = PmgrRunTable + e.message_offset;
    }
    d.run.port_config = port_config;
    // Without a trigger register, no status register is read, and PMGR_ParseEntry already zeroes
    // status_ref in that case. A register pointer that cannot be had skips the driver.
    if (e.trigger_ref) {
        d.run.trigger_byte = PlcReg_Ptr(e.trigger_ref, 1);
        if (!d.run.trigger_byte)
            return false;
        // IEC references use mask 1; others use the bit named by the low three bits, e.g. a
        // reference ending in 3 gives 0x08.
        d.run.trigger_mask = PmgrIecRef(e.trigger_ref) ? 1 : bit_mask[e.trigger_ref & 7];
        if (e.status_ref) {
            d.run.status_register = PlcReg_Ptr(e.status_ref, 16);
            if (!d.run.status_register)
                return false;
        }
    }
    if (!PmgrBind(i))
        return false;
    // Statistics are optional: unlike the trigger and status registers, no result here skips the
    // driver.
    if (e.stats_ref)
        d.run.statistics = PlcReg_Ptr(e.stats_ref, 64);

    DrvServices& s = d.services;
    s.header = h;
    s.data_segment = d.data_segment;
    s.port_config = port_config;
    s.Beep = TCH_Beep;
    s.Wait = dummyWait;
    s.CreateTimer = CreateTimer;
    s.WriteTimer = WriteTimer;
    s.ReadTimer = ReadTimer;
    s.CloseTimer = CloseTimer;
    s.first_r = 0x8000;
    s.first_aq = 0x6000;
    s.first_ai = 0x4000;
    s.sr_base = 0xC00;
    s.ai_count = 512;
    s.aq_count = 512;
    s.r_count = 50240;
    s.RegPtr = PlcReg_Ptr;
    s.RegGet = PlcReg_Get;
    s.RegSet = PlcReg_Set;
    s.yield = {0, 1};
    // Port bytes 0 and 1 are the serial ports; any larger byte is an Ethernet-side port.
    if (e.port_byte <= 1) {
        d.port = e.port_byte;
        SerialSlots(s, e.port_byte);
    } else {
        d.port = EthernetPort(e.port_byte);
        EthernetSlots(s);
        // The first message's device definition becomes the driver's default device.
        if (d.run.message_count)
            s.device = d.run.message_blocks[0].device->definition;
        // devTable is a single table: each Ethernet driver's setup rebuilds it, and every such
        // driver's device_rows points at it.
        BuildDeviceRows(i);
        d.run.device_rows = devTable;
        // The link holds the rows' address where addresses have four bytes.
        if constexpr (sizeof(void*) == 4) {
            // The write goes into PmgrRunTable, the run copy, not into the stored table.
            const auto link = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(devTable));
            PutLe32(const_cast<uint8_t*>(port_config) + drvdef::PC_DEVICE_LINK, link);
        }
    }
    return true;
}

// Step 8: the port taken from the user-port instructions, Init, and the control call at start.
bool StartDriver(int i)
{
    DrvControlBlock& d = dcb[i];
    const PmgrEntry& e = pmgr_host[i].e;
    const bool serial = e.port_byte <= 1;
    if (serial && port_switch[e.port_byte]) {
        // The port is back with the programming protocol: the driver is initialised when it
        // returns (port switching of the scan).
        return true;
    }
    // The port is taken from the user-port instructions first; if that fails, the driver is not
    // started.
    if (serial && !Talk_Override(e.port_byte))
        return false;
    // A missing Init, or one that returns nonzero, gives back the port taken just before.
    if (!d.entries.Init || d.entries.Init(&d.services) != 0) {
        if (serial)
            Talk_Release(e.port_byte);
        return false;
    }
    if (d.entries.Control) {
        const uint32_t r = d.entries.Control(DRV_CONTROL_START, 0);
        if (serial && r >= 1 && r <= 3)
            d.services.PutTx = SerialPutTx;
    }
    d.run.pass_statistic = 0;
    d.run.control_command = 0;
    d.run.control_result = 0;
    // The state is set only after Init succeeded, so a driver that failed to start keeps state 0,
    // which PMGR_Stop checks before releasing a port.
    d.state = d.run.trigger_byte ? kDriverState5Trigger : kDriverPollStart;
    return true;
}

// The table of this start: a private copy of the stored one, or none.
bool TakeTable()
{
    // Zeroed first, so a refused table leaves PmgrRunSize at 0, which PMGR_Stop and
    // PMGR_GetDrvInfo test.
    PmgrRunSize = PmgrRunCount = PmgrFormat = 0;
    if (!(NV_EditorFeatures & 1))
        return false;
    promgr_table = promgr_table_bl.data;
    // The stored size is clamped to the capacity, so the copy below never runs past PmgrRunTable.
    promgr_table_size = std::min(promgr_table_bl.size, decltype(promgr_table_bl)::capacity);
    if (promgr_table_size < PMGR_TABLE_MIN)
        return false;
    // The header holds the total length at offset 0, the entry count at 8 and the format at 12.
    const uint32_t total = GetLe32(promgr_table);
    const uint32_t count = GetLe32(promgr_table + 8);
    // Example: three entries need PMGR_TABLE_HEADER + 3 × PMGR_ENTRY_BYTES to fit within the
    // total.
    if (total < PMGR_TABLE_MIN || total > promgr_table_size || count == 0 || count > PMGR_DRIVERS ||
        PMGR_TABLE_HEADER + PMGR_ENTRY_BYTES * count > total)
        return false;
    std::memcpy(PmgrRunTable, promgr_table, total);
    PmgrRunSize = total;
    PmgrRunCount = count;
    PmgrFormat = GetLe32(promgr_table + 12);
    return true;
}

}  // namespace

const uint8_t bit_mask[8] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};
// len_mask[n] has the low n bits set.
const uint8_t len_mask[8] = {0, 1, 3, 7, 15, 31, 63, 127};

bool PMGR_ParseEntry(const uint8_t* t, uint32_t size, uint32_t format, int i, PmgrEntry& e)
{
    using namespace drvdef;
    // Computed in 64 bits from the index cast to unsigned, so a negative i cannot wrap into a
    // small offset; the next line refuses it.
    const uint64_t at = PMGR_TABLE_HEADER + uint64_t {PMGR_ENTRY_BYTES} * static_cast<uint32_t>(i);
    if (i < 0 || i >= PMGR_DRIVERS || at + PMGR_ENTRY_BYTES > size)
        return false;
    const auto a = static_cast<uint32_t>(at);
    // Fields filled before a failing check stay in e.
    e = PmgrEntry {};
    // Each entry holds seven 32-bit words, then the 16-bit version at offset 28.
    e.image_start = Le32(t, a);
    e.image_end = Le32(t, a + 4);
    e.device_offset = Le32(t, a + 8);
    e.device_count = Le32(t, a + 12);
    e.message_offset = Le32(t, a + 16);
    e.message_count = Le32(t, a + 20);
    e.split = Le32(t, a + 24);
    e.version = Le16(t, a + 28);
    // The image must be non-empty, and its port configuration must fit after it inside the table.
    if (e.image_start >= e.image_end || uint64_t {e.image_end} + PC_BYTES > size)
        return false;
    // One to PMGR_DEVICES devices, at most PMGR_MESSAGES messages, and split no larger than the
    // message count.
    if (e.device_count < 1 || e.device_count > PMGR_DEVICES || e.message_count > PMGR_MESSAGES ||
        e.split > e.message_count)
        return false;
    const uint8_t* pc = t + e.image_end;
    e.port_byte = pc[PC_PORT];
    e.baud = Le16(pc, PC_BAUD);
    e.stats_ref = Le32(pc, PC_STATS);
    e.poll_period = Le32(pc, PC_POLL);
    e.port_mode = Le16(pc, PC_MODE);
    e.retries = Le16(pc, PC_RETRIES);
    e.retry_delay = Le32(pc, PC_RETRY_DELAY);
    e.trigger_ref = Le32(pc, PC_TRIGGER);
    e.status_ref = e.trigger_ref ? Le32(pc, PC_STATUS) : 0;
    e.switch_ref = Le32(pc, PC_SWITCH);
    const bool devices = WalkRecords(t, size, e.device_offset, e.device_count, DD_LENGTH, DD_MIN,
                                     [&](uint32_t d, uint32_t length) {
                                         const uint8_t flag_byte = length > DD_MIN ? t[d + DD_FLAG_BYTE] : 0;
                                         if ((flag_byte & 2) && length < DD_EXTENDED + 4)
                                             return false;
                                         // A disable register sits in the record's last four bytes.
                                         return !(format > 5 && (Le16(t, d + DD_FLAGS) & 0x0F) == 2) ||
                                                length >= DD_MIN + 4;
                                     });
    if (!devices)
        return false;
    const uint32_t device_count = e.device_count;
    // Each message record's device index must name one of this entry's devices.
    return WalkRecords(t, size, e.message_offset, e.message_count, MD_LENGTH, MD_MIN,
                       [&](uint32_t m, uint32_t) { return t[m + MD_DEVICE] < device_count; });
}

int PMGR_Config(int i)
{
    if (i < 0 || i >= PMGR_DRIVERS)
        return 0;
    char path[32];
    std::snprintf(path, sizeof path, "%s", kImagePath);
    path[std::strlen(path) - 4] = static_cast<char>('0' + i);
    // For driver 0, images are unloaded from 0 upwards until the first empty handle. For any other
    // driver, only its own image is unloaded.
    if (LibHandle[i]) {
        // Driver 0's image replaces every image from the first on, up to the first gap.
        for (int k = i; k < (i == 0 ? PMGR_DRIVERS : i + 1) && LibHandle[k]; ++k) {
            Board_UnloadModule(LibHandle[k]);
            LibHandle[k] = nullptr;
            pExecHdr_info[k] = nullptr;
        }
    }
    pExecHdr_info[i] = nullptr;
    LibHandle[i] = nullptr;
    const PmgrEntry& e = pmgr_host[i].e;
    // Code from the table: only the checked entry's own bytes, written whole and for the owner
    // only, then loaded from there.
    if (!ReplaceFile(Board_Path(path), {{PmgrRunTable + e.image_start, e.image_end - e.image_start}}, 0600, false))
        return 0;
    // Returns 1 once the file is written; whatever the load gives is kept in LibHandle for the
    // DRV_Header lookup.
    LibHandle[i] = Board_LoadModule(path);
    return 1;
}

uint16_t PMGR_PortByteVersion(uint8_t port_byte)
{
    // Gives the version of the first bound driver on that port byte, or 0 if none is bound.
    for (uint32_t i = 0; i < PmgrRunCount; ++i)
        if (pmgr_host[i].bound && pmgr_host[i].e.port_byte == port_byte)
            return pmgr_host[i].e.version;
    return 0;
}

void PMGR_Start()
{
    if (!TakeTable())
        return;
    // Only the blocks of this table's entries are reset; all timers and the whole data segment are
    // reset below.
    for (uint32_t i = 0; i < PmgrRunCount; ++i) {
        dcb[i] = DrvControlBlock {};
        pmgr_host[i] = PmgrHost {};
    }
    for (DrvTimer& t : tcb)
        t = DrvTimer {};
    std::memset(dataSeg, 0, sizeof dataSeg);
    for (uint32_t i = 0; i < PmgrRunCount; ++i) {
        const int n = static_cast<int>(i);
        PmgrHost& host = pmgr_host[i];
        if (!PMGR_ParseEntry(PmgrRunTable, PmgrRunSize, PmgrFormat, n, host.e))
            continue;
        // An image already loaded by PMGR_GetDrvInfo is not written or loaded again.
        if (!pExecHdr_info[i]) {
            // A failed write ends the whole start, so later entries stay unbound.
            if (!PMGR_Config(n))
                return;
            auto header = reinterpret_cast<const DrvExecHeader* (*)()>(Board_ModuleSymbol(LibHandle[i], "DRV_Header"));
            const DrvExecHeader* h = header ? header() : nullptr;
            if (!h || h->magic != DRV_MAGIC)
                continue;
            pExecHdr_info[i] = h;
        }
        if (!SetUpDriver(n, pExecHdr_info[i])) {
            dcb[i] = DrvControlBlock {};
            continue;
        }
        host.bound = true;
        // A driver that does not start stays unbound with state 0, but its control block keeps its
        // setup.
        if (!StartDriver(n)) {
            host.bound = false;
            dcb[i].state = 0;
        }
    }
}

void PMGR_PowerUp()
{
    // The drivers' modules went with the board's power-up: nothing of them is called here.
    promgr_table = promgr_table_bl.data;
    promgr_table_size = 0;
    for (int i = 0; i < PMGR_DRIVERS; ++i) {
        dcb[i] = {};
        for (DrvDeviceBlock& b : scb[i])
            b = {};
        for (DrvMessageBlock& m : mcb[i])
            m = {};
        std::fill(std::begin(drvData[i]), std::end(drvData[i]), uint16_t {0});
        pExecHdr_info[i] = nullptr;
        LibHandle[i] = nullptr;
        pmgr_host[i] = {};
    }
    for (DrvTimer& t : tcb)
        t = {};
    for (DrvDeviceRow& r : devTable)
        r = {};
    std::memset(dataSeg, 0, sizeof dataSeg);
    port_switch[0] = port_switch[1] = 0;
    PmgrRunSize = PmgrRunCount = PmgrFormat = 0;
}

void PMGR_Stop()
{
    // Nothing was started from a table, so there is nothing to stop.
    if (!PmgrRunSize)
        return;
    for (uint32_t i = 0; i < PmgrRunCount; ++i) {
        DrvControlBlock& d = dcb[i];
        PmgrHost& host = pmgr_host[i];
        const PmgrEntry& e = host.e;
        if (host.bound && (d.flags & kFlagSelfScheduled) && d.entries.Exit)
            d.entries.Exit();
        // Only a driver that reached a running state holds a serial port. The port is reopened in
        // tvcan_mode unless it is already open for the programming protocol.
        if (d.state != 0 && e.port_byte <= 1) {
            // The hold ends in any case, so that the next start can take the port again.
            Talk_Release(e.port_byte);
            const SerialPortMode* mode = Vcomm_Drv[e.port_byte].OpenMode;
            if (!mode || mode->proto() != SCI_PROTO_PROGRAM)
                Vcomm_Drv[e.port_byte].Open(e.port_byte, tvcan_mode);
        }
        d.state = 0;
        // Forgetting the header makes the next start write and load the image again.
        pExecHdr_info[i] = nullptr;
        // Port bytes above 31 close each connection numbered port byte × 256 + k; e.g. byte 40
        // closes 10240 onwards.
        if (host.bound && e.port_byte > 31)
            for (int k = 0; k < VCOMM_CONNECTIONS; ++k)
                EtnVComm_Close(e.port_byte * 256 + k);
        d.flags = 0;
        d.Scan = nullptr;
        host.bound = false;
    }
}

// ---- driver information ----

namespace {

// The header of driver i, its image loaded when no start has loaded it.
const DrvExecHeader* LoadedHeader(int i)
{
    if (pExecHdr_info[i])
        return pExecHdr_info[i];
    // The image is written and loaded here without a magic check; PMGR_GetDrvInfo makes that
    // check.
    if (!PMGR_ParseEntry(PmgrRunTable, PmgrRunSize, PmgrFormat, i, pmgr_host[i].e) || !PMGR_Config(i))
        return nullptr;
    auto header = reinterpret_cast<const DrvExecHeader* (*)()>(Board_ModuleSymbol(LibHandle[i], "DRV_Header"));
    return header ? header() : nullptr;
}

}  // namespace

uint32_t PMGR_GetDrvInfo(DrvInfoRecord* records, int n)
{
    // Every record starts with the placeholder texts, so ports with no driver read "(None
    // Loaded)".
    for (int k = 0; k < n; ++k) {
        std::snprintf(records[k].name, sizeof records[k].name, "(None Loaded)");
        std::snprintf(records[k].version, sizeof records[k].version, " ");
    }
    // When no start has taken a table, one is taken here for reading only.
    if (!PmgrRunSize && !TakeTable())
        return 0;
    for (uint32_t i = 0; i < PmgrRunCount; ++i) {
        const DrvExecHeader* h = LoadedHeader(static_cast<int>(i));
        if (!h)
            continue;
        // A header with the wrong magic stops the listing and returns DRV_MAGIC itself as the
        // result.
        if (h->magic != DRV_MAGIC)
            return DRV_MAGIC;
        // The header is cached, so the next PMGR_Start skips writing the image again.
        pExecHdr_info[i] = h;
        const uint8_t byte = pmgr_host[i].e.port_byte;
        // Records are indexed by port byte; drivers on port bytes beyond n are left out.
        if (byte >= n)
            continue;
        DrvInfoRecord& r = records[byte];
        std::snprintf(r.name, sizeof r.name, "%.20s", h->name ? h->name : "");
        const uint16_t version = pmgr_host[i].e.version;
        // Example: version 1234 prints "Version 12.34." followed by the build number, which is 0
        // when the header has none.
        std::snprintf(r.version, sizeof r.version, "Version %2d.%02d.%04d", version / 100, version % 100,
                      h->build ? *h->build : 0);
    }
    return 0;
}

// Stubs: the links are neither reset nor loaded, and PMGR_LinkReg always returns 0.
void PMGR_ResetLinks() {}
int PMGR_LinkReg() { return 0; }
void PMGR_LoadLinks() {}

// ---- services ----

uint16_t CreateTimer()
{
    // Takes the first slot not in use and claims it with the current tick.
    for (uint16_t k = 0; k < PMGR_TIMERS; ++k) {
        if (tcb[k].in_use == 1)
            continue;
        tcb[k] = DrvTimer {sysDTic, 0, 1};
        return k;
    }
    return DRV_NO_TIMER;  // a 33rd timer is refused rather than taken from its owner
}

void WriteTimer(uint16_t index, uint32_t ms)
{
    if (index >= PMGR_TIMERS)
        return;
    // Milliseconds become units of ten milliseconds, rounded up and capped at 0xFFFF. Example: 25
    // ms gives 3; 700000 ms gives 70000, capped to 65535. ReadTimer subtracts sysDTic ticks from
    // this value.
    tcb[index].remaining = static_cast<uint16_t>(std::min<uint32_t>((uint64_t {ms} + 9) / 10, 0xFFFF));
    tcb[index].start = sysDTic;
}

uint16_t ReadTimer(uint16_t index)
{
    if (index >= PMGR_TIMERS)
        return 0;
    DrvTimer& t = tcb[index];
    const uint32_t now = sysDTic;
    // The unsigned subtraction stays correct across a wrap of sysDTic.
    const uint32_t elapsed = now - t.start;
    // The start moves to now, so each read subtracts only the time since the previous read.
    // Example: 50 remaining, read 20 ticks later gives 30, and 40 ticks after that gives 0.
    t.start = now;
    t.remaining = elapsed > t.remaining ? 0 : static_cast<uint16_t>(t.remaining - elapsed);
    // Outside run mode, a read frees the timer and reports 0.
    if (SR(5) != MODE_RUN) {
        t.in_use = 0;
        return 0;
    }
    return t.remaining;
}

void CloseTimer(uint16_t index)
{
    if (index < PMGR_TIMERS)
        tcb[index].in_use = 0;
}

int32_t dummyWait(uint32_t arg)
{
    // Runs the scan's wait sub-loop for arg and always reports 0.
    ExecuteSubLoop_Wait(static_cast<int>(arg));
    return 0;
}
