#include "drivers/ioapi.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/pgm_port.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "drivers/i2c_io.h"
#include "drivers/iodriver.h"
#include "core/dpr_map.h"

namespace {

constexpr IoModuleEntry Row(uint16_t id, const char* name, uint8_t di, uint8_t dq, uint8_t ai, uint8_t aq,
                            uint8_t cls, uint8_t features)
{
    IoModuleEntry e {};
    e.id = id;
    for (int i = 0; i < 6 && name[i]; ++i)
        e.name[i] = name[i];
    e.di = di;
    e.dq = dq;
    e.ai = ai;
    e.aq = aq;
    e.cls = cls;
    e.features = features;
    return e;
}

// Slot scan lists, probed in this order; each ends at its first zero.
constexpr uint16_t kScanList[2][7] = {{0xA6, 0xA0, 0xA4, 0xA2, 0x50, 0x52, 0}, {0x72, 0x70, 0}};

// Slot 0's scan-list entry that an analog output module in slot 1 answers too, and the ids
// involved.
constexpr int kSharedCalIndex = 2;
static_assert(kScanList[0][kSharedCalIndex] == 0xA4);
constexpr uint16_t kSharedCalId = 0xA40F;
constexpr uint16_t kAnalogOut4Id = 0x8F0F;
constexpr uint16_t kAnalogOut2Id = 0x0F0F;

// The id of the first address of the slot's scan list, from entry `first` on, that answers.
uint16_t ScanFrom(int slot, int first)
{
    for (int i = first; i < static_cast<int>(std::size(kScanList[slot])) && kScanList[slot][i] != 0; ++i) {
        const uint16_t address = kScanList[slot][i];
        if (I2C_query(static_cast<uint8_t>(address)) == 0)
            return static_cast<uint16_t>(address << 8 | 0x0F);
    }
    return IO_EMPTY;
}

// The static messages of the API live for the whole run.
IoMessage ioenv, iomsg, querymsg, extmsg, calmsg;
uint8_t calbuf[64];

// How many bytes a caller's buffer may give or take: to the image's end when it lies in the
// register image, else exactly what the call names.
uint32_t Capacity(const uint8_t* p, uint32_t bytes)
{
    if (p >= plc_reg && p < plc_reg + PLC_REG_SIZE)
        return static_cast<uint32_t>(plc_reg + PLC_REG_SIZE - p);
    return bytes;
}

int Lookup(uint16_t id)
{
    for (int row = 0; row < IO_ROWS; ++row)
        if (io_ident[row].id == id)
            return row;
    return -1;
}

void Points(int opcode, const uint8_t* buffer, int slot, int first, int count, uint32_t bytes)
{
    if (slot < 0 || slot > 1 || !buffer)
        return;
    extmsg = IoMessage {};
    extmsg.opcode = static_cast<uint8_t>(opcode);
    extmsg.slot = static_cast<uint8_t>(slot);
    extmsg.first = static_cast<uint16_t>(first);
    extmsg.count = static_cast<uint16_t>(count);
    // The driver only reads an output buffer.
    extmsg.buffer = const_cast<uint8_t*>(buffer);
    extmsg.capacity = Capacity(buffer, bytes);
    io_driver(&extmsg);
}

// Name and counts of a query into the slot record.
void FillRecord(IoSlotConfig* slotcfg, const IoMessage& q)
{
    std::memset(slotcfg->name, ' ', sizeof slotcfg->name);
    if (q.name)
        for (int i = 0; i < 6 && q.name[i]; ++i)
            slotcfg->name[5 + i] = q.name[i];
    slotcfg->di = q.di;
    slotcfg->dq = q.dq;
    slotcfg->ai = q.ai;
    slotcfg->aq = q.aq;
    slotcfg->status = q.status;
    slotcfg->ok = q.status == 0 ? 1 : 0;
}

}  // namespace

// Display names are the product's six-character model names; OEM builds show the aliases.
const IoModuleEntry io_ident[IO_ROWS] = {
    Row(0x0100, "ZIO100", 12, 24, 12, 0, 0xF0, 2),  Row(0xA60F, "ZIO210", 12, 24, 12, 14, 0xF1, 3),
    Row(0xA00F, "ZIO220", 32, 24, 12, 14, 0xF2, 3), Row(0xA40F, "ZIO230", 32, 24, 12, 14, 0xF2, 3),
    Row(0xA20F, "ZIO240", 32, 24, 12, 14, 0xF3, 3), Row(0x720F, "ZCM572", 0, 0, 0, 0, 0xF4, 0),
    Row(0x700F, "ZCM570", 0, 0, 0, 0, 0xF4, 0),     Row(0x7F0E, "ZAP700", 4, 4, 5, 0, 0xF3, 0),
    Row(0x7F0F, "ZCM7F0", 0, 0, 0, 0, 0xF4, 0),     Row(0xBF0F, "ZCMBF0", 0, 0, 0, 0, 0xF4, 0),
    Row(0x3F0F, "ZCM3F0", 0, 0, 0, 0, 0xF4, 0),     Row(0xDF0F, "ZCMDF0", 0, 0, 0, 0, 0xF4, 0),
    Row(0x5F0F, "ZCM5F0", 0, 0, 0, 0, 0xF4, 0),     Row(0x9F0F, "ZFB900", 8, 8, 108, 108, 0xF6, 0),
    Row(0xAE0F, "ZGN700", 0, 0, 0, 0, 0xF4, 0),     Row(0xAC0F, "ZGN600", 0, 0, 0, 0, 0xF4, 0),
    Row(0x500F, "ZPM500", 20, 8, 28, 28, 0xF5, 0),  Row(0x520F, "ZPM520", 20, 8, 28, 28, 0xF5, 0),
    Row(0x8F0F, "ZAO400", 0, 0, 0, 4, 0xF3, 0),     Row(0x0F0F, "ZAO200", 0, 0, 0, 2, 0xF3, 0),
    Row(0x1F0F, "ZHS100", 0, 0, 0, 0, 0, 0),        Row(0x3F0E, "ZOBA00", 16, 4, 8, 4, 0, 0),
    Row(0xDF0E, "ZOBB00", 32, 38, 12, 14, 0xF3, 3), Row(0x1F0E, "ZOBC00", 2, 4, 1, 4, 0, 0),
    Row(0x5F0E, "ZOBD00", 14, 10, 0, 0, 0, 0),      Row(0x9F0E, "ZOBE00", 8, 8, 4, 2, 0, 0),
    Row(0xEF0F, "ZCMEF0", 0, 0, 0, 0, 0xF4, 0),     Row(0xEE0F, "ZCMEE0", 0, 0, 0, 0, 0xF4, 0),
    Row(0x6F0F, "ZCM6F0", 0, 0, 0, 0, 0xF4, 0),     Row(0x6E0F, "ZCM6E0", 0, 0, 0, 0, 0xF4, 0),
    Row(0xAF0F, "ZCMAF0", 0, 0, 0, 0, 0xF4, 0),     Row(0xAE0F, "ZCMAE0", 0, 0, 0, 0, 0xF4, 0),
};

const char io_alias[IO_ROWS][18] = {
    "XIO100", "XIO210", "XIO220", "XIO230", "XIO240", "XCM572", "XCM570", "XAP700",
    "XCM7F0", "XCMBF0", "XCM3F0", "XCMDF0", "XCM5F0", "XFB900", "XGN700", "XGN600",
    "XPM500", "XPM520", "XAO400", "XAO200", "XHS100", "XOBA00", "XOBB00", "XOBC00",
    "XOBD00", "XOBE00", "XCMEF0", "XCMEE0", "XCM6F0", "XCM6E0", "XCMAF0", "XCMAE0",
};

IoSlotInfo slotinfo[3] = {{nullptr, 255, 0, IO_EMPTY}, {nullptr, 255, 0, IO_EMPTY}, {nullptr, 0, 0, IO_ETHERNET}};
uint8_t HsioModulePresent = 0;
uint8_t IoTermValue = 0;

int get_io_info(uint16_t* ids, int, int)
{
    for (int slot = 0; slot < 2; ++slot) {
        uint16_t id = IO_EMPTY;
        if (I2C_query(IO_EXID[slot]) == 0) {
            // All lines inputs, then the identity straps on the second byte.
            static const uint8_t kInputs[2] = {0xFF, 0xFF};
            uint8_t b[2] = {};
            if (I2C_write_io(IO_EXID[slot], kInputs, 1, 2) == 0 && I2C_read_io(IO_EXID[slot], b, 1, 2) == 0)
                id = static_cast<uint16_t>(b[1] << 8 | IO_EXIDSUF[slot]);
            if (slot == 1 && id == 0x1F0F)
                HsioModulePresent = 1;
        } else if (I2C_query(IO_GENID[slot]) == 0) {
            id = static_cast<uint16_t>(IO_GENID[slot] << 8 | 0x0F);
        } else if (I2C_query(IO_IDPBS[slot]) == 0) {
            uint8_t b = 0;
            if (read_io_eeprom(IO_IDPBS[slot], 8, 1, &b, 3) == 0)
                id = static_cast<uint16_t>(b << 8 | IO_EXIDSUF[slot]);
        } else {
            id = ScanFrom(slot, 0);
        }
        ids[slot] = id;
    }
    // An analog output module keeps its calibration EEPROM at 0xA4 on the bus both slots share,
    // ahead of 0xA2, 0x50 and 0x52 in slot 0's list, so slot 0's scan stopped at slot 1's module
    // and a module answering further down was taken for the one at 0xA4. Only then is the rest
    // of the list asked; with nothing there slot 0 keeps 0xA40F, as an empty slot 0 or a module
    // at 0xA4 cannot be told apart from it.
    if (ids[0] == kSharedCalId && (ids[1] == kAnalogOut4Id || ids[1] == kAnalogOut2Id)) {
        const uint16_t further = ScanFrom(0, kSharedCalIndex + 1);
        if (further != IO_EMPTY)
            ids[0] = further;
    }
    ids[2] = IO_ETHERNET;
    return 3;
}

void Io_PowerUp()
{
    slotinfo[0] = slotinfo[1] = {nullptr, 255, 0, IO_EMPTY};
    slotinfo[2] = {nullptr, 0, 0, IO_ETHERNET};
    ioenv = iomsg = querymsg = extmsg = calmsg = IoMessage {};
    std::fill(std::begin(calbuf), std::end(calbuf), 0);
    HsioModulePresent = 0;
    IoTermValue = 0;
    IoDriver_PowerUp();
    I2C_PowerUp();
}

int IoInit(const uint16_t* ids, int count)
{
    count = std::min(count, 2);
    if (count <= 0)
        return 0;
    int unlisted = 0;
    bool known = false;
    for (int slot = 0; slot < count; ++slot) {
        const int row = Lookup(ids[slot]);
        slotinfo[slot] = {row >= 0 ? &ioenv : nullptr, row >= 0 ? io_ident[row].cls : uint8_t {255}, 0, ids[slot]};
        if (row < 0 && ids[slot] != IO_EMPTY)
            unlisted |= 1 << slot;
        known |= row >= 0;
    }
    ioenv = IoMessage {};
    ioenv.opcode = IO_INIT;
    ioenv.ids[0] = ids[0];
    ioenv.ids[1] = count > 1 ? ids[1] : IO_EMPTY;
    if (known)
        io_driver(&ioenv);
    slotinfo[2].cls = 0;
    return unlisted;
}

int IoQuery(IoSlotConfig* slotcfg, int slot)
{
    if (slot >= 2) {
        IoMessage q {};
        q.name = "RJM520";
        FillRecord(slotcfg, q);
        return 0;
    }
    querymsg = IoMessage {};
    querymsg.opcode = IO_QUERY;
    querymsg.slot = static_cast<uint8_t>(slot);
    io_driver(&querymsg);
    FillRecord(slotcfg, querymsg);
    return 0;
}

int IoCfg(IoSlotConfig* slotcfg, int slot)
{
    if (slot >= 2) {
        // The Ethernet option's record is the Ethernet configuration, which the Ethernet side
        // parses; the bytes up to the block's end bound every read of it.
        EtnConfp = slotcfg->config;
        EtnConfSize = 0;
        if (EtnConfp) {
            const uint8_t* end = io_config_bl.data + std::min<uint32_t>(io_config_bl.size, sizeof io_config_bl.data);
            EtnConfSize = EtnConfp < end ? static_cast<uint32_t>(end - EtnConfp) : 0;
        }
        return IoQuery(slotcfg, slot);
    }
    iomsg = IoMessage {};
    iomsg.opcode = IO_CONFIGURE;
    iomsg.slot = static_cast<uint8_t>(slot);
    iomsg.clock = plc_reg + 2 * 171;
    iomsg.config = slotcfg->config;
    iomsg.config_size = slotcfg->config ? slotcfg->config_size : 0;
    io_driver(&iomsg);
    return IoQuery(slotcfg, slot);
}

void IoGetIs(uint8_t* buffer, int slot, int first_bit, int bit_count)
{
    Points(IO_GET_DI, buffer, slot, first_bit / 8, bit_count / 8, static_cast<uint32_t>(bit_count / 8));
}

void IoPutQs(const uint8_t* buffer, int slot, int first_bit, int bit_count)
{
    Points(IO_PUT_DO, buffer, slot, first_bit / 8, bit_count / 8, static_cast<uint32_t>(bit_count / 8));
}

void IoGetAIs(uint8_t* buffer, int slot, int first_word, int word_count)
{
    Points(IO_GET_AI, buffer, slot, first_word, word_count, 2u * static_cast<uint32_t>(word_count));
}

void IoPutAQs(const uint8_t* buffer, int slot, int first_word, int word_count)
{
    Points(IO_PUT_AO, buffer, slot, first_word, word_count, 2u * static_cast<uint32_t>(word_count));
}

void IoService(int slot)
{
    if (slot < 0 || slot > 1)
        return;
    iomsg = IoMessage {};
    iomsg.opcode = IO_SERVICE;
    iomsg.slot = static_cast<uint8_t>(slot);
    io_driver(&iomsg);
}

int IoStop()
{
    for (int slot = 0; slot < 2; ++slot) {
        extmsg = IoMessage {};
        extmsg.opcode = IO_STOP;
        extmsg.slot = static_cast<uint8_t>(slot);
        io_driver(&extmsg);
    }
    return 0;
}

int IoCal(uint8_t* request)
{
    const uint32_t length = request[0];
    const uint8_t slot = length >= 2 ? request[2] : 0xFF;
    if (slot > 2 || slotinfo[slot].cls == 255) {
        request[0] = 1;
        request[1] = 0x40;
        return 0;
    }
    // A request without calibration data, or with more than the buffer holds, is not served.
    if (length < 3 || length - 2 > sizeof calbuf) {
        request[0] = 1;
        request[1] = IO_ST_NOT_SERVED;
        return 0;
    }
    uint32_t reply = length - 2;
    std::memset(calbuf, 0, sizeof calbuf);
    std::memcpy(calbuf, request + 3, reply);
    if (slot < 2) {
        calmsg = IoMessage {};
        calmsg.opcode = IO_CALIBRATE;
        calmsg.slot = slot;
        calmsg.aux = static_cast<uint8_t>(reply);
        calmsg.cal = calbuf;
        io_driver(&calmsg);
        reply = std::min<uint32_t>(calmsg.aux, sizeof calbuf);
    }
    request[0] = static_cast<uint8_t>(reply);
    std::memcpy(request + 1, calbuf, reply);
    return 0;
}

void IoTermSet(uint8_t bits)
{
    IoTermValue = bits;
    io_q_put(0, bits & 0xF0);
}

int write_io_eeprom(uint8_t device, uint32_t address, uint32_t count, const uint8_t* data, uint32_t type)
{
    const uint32_t a = (type & 0xFF) == 3 ? address | static_cast<uint32_t>(device) << 16 : address | static_cast<uint32_t>(device) << 7;
    return I2C_write_mem(data, a, count, type);
}

int read_io_eeprom(uint8_t device, uint32_t address, uint32_t count, uint8_t* buffer, uint32_t type)
{
    const uint32_t a = (type & 0xFF) == 3 ? address | static_cast<uint32_t>(device) << 16 : address | static_cast<uint32_t>(device) << 7;
    return I2C_read_mem(buffer, a, count, type);
}

char* strmcpy(char* dst, const char* src, int n)
{
    int i = 0;
    for (; i < n; ++i) {
        dst[i] = src[i];
        if (src[i] == '\0')
            return dst + i + 1;
    }
    dst[i] = '\0';
    return dst + i + 1;
}

int get_ident(uint16_t id)
{
    const int row = Lookup(id);
    return row < 0 ? -1 : io_ident[row].cls;
}

void IoTick() {}
void api_tickle_watchdog() {}
void io_driver_init() {}

bool IoIsBusModule(const IoSlotConfig& slot)
{
    const char* model = slot.name + 5;
    return std::memcmp(model, io_ident[ROW_FIELDBUS].name, 5) == 0 || std::memcmp(model, io_alias[ROW_FIELDBUS], 5) == 0;
}

// ---- control lines of communication options ----

namespace {

struct Line {
    uint16_t id;
    uint8_t expander;
    uint8_t bit;
    bool set_when_on;  // the argument non-zero sets the bit (else clears it)
};

constexpr Line kPower[] = {
    {0x6E0F, 0x4E, 0x02, false}, {0x6F0F, 0x4E, 0x02, false}, {0xAE0F, 0x4E, 0x02, false}, {0xAF0F, 0x4E, 0x02, false},
    {0xEE0F, 0x4E, 0x02, false}, {0xEF0F, 0x4E, 0x02, false}, {0xBF0F, 0x4E, 0x08, false}, {0xDF0F, 0x4E, 0x08, false},
};
constexpr Line kReset[] = {
    {0x3F0F, 0x4E, 0x80, true}, {0x7F0F, 0x4E, 0x20, true}, {0xBF0F, 0x4E, 0x04, true},
    {0xDF0F, 0x4E, 0x04, true}, {0x700F, 0x70, 0x40, true}, {0x720F, 0x72, 0x40, true},
};
constexpr Line kDtr[] = {
    {0x6E0F, 0x4E, 0x40, false}, {0x6F0F, 0x4E, 0x40, false}, {0xAE0F, 0x4E, 0x40, false}, {0xAF0F, 0x4E, 0x40, false},
    {0xBF0F, 0x4E, 0x40, false}, {0xDF0F, 0x4E, 0x40, false}, {0xEE0F, 0x4E, 0x40, false}, {0xEF0F, 0x4E, 0x40, false},
    {0x700F, 0x70, 0x08, false},
};
constexpr Line kShutdown[] = {
    {0x6E0F, 0x4E, 0x08, true}, {0x6F0F, 0x4E, 0x08, true}, {0xAE0F, 0x4E, 0x08, true},
    {0xAF0F, 0x4E, 0x08, true}, {0xEE0F, 0x4E, 0x08, true}, {0xEF0F, 0x4E, 0x08, true},
};
constexpr Line kOnOff[] = {
    {0x6E0F, 0x4E, 0x04, true}, {0x6F0F, 0x4E, 0x04, true}, {0xAE0F, 0x4E, 0x04, true},
    {0xAF0F, 0x4E, 0x04, true}, {0xEE0F, 0x4E, 0x04, true}, {0xEF0F, 0x4E, 0x04, true},
};

// Read-modify-write of an expander's first byte (two bytes at 400 kHz on 0x4E, one at 100 kHz
// on the others). A failed read writes nothing: the byte read would hold no line states.
int ChangeLine(uint8_t expander, uint8_t bit, bool set)
{
    const uint32_t type = expander == 0x4E ? 1 : 0;
    uint8_t b[2] = {0xFF, 0xFF};
    if (!iodrv::ReadIo(expander, b, type))
        return 1;
    b[0] = set ? static_cast<uint8_t>(b[0] | bit) : static_cast<uint8_t>(b[0] & ~bit);
    return iodrv::WriteIo(expander, b, type) ? 0 : 1;
}

template <size_t N>
int Drive(const Line (&lines)[N], int port, int on)
{
    for (const Line& l : lines)
        if (l.id == slotinfo[1].id)
            return ChangeLine(l.expander, l.bit, (on != 0) == l.set_when_on);
    return port;
}

}  // namespace

int IoCommPwr(int port, int on) { return Drive(kPower, port, on); }
int IoCommReset(int port, int on) { return Drive(kReset, port, on); }
int IoPutDTR(int port, int on) { return Drive(kDtr, port, on); }
int IoCommShdn(int port, int on) { return Drive(kShutdown, port, on); }
int IoCommOnOf(int port, int on) { return Drive(kOnOff, port, on); }

int IoGetDCD()
{
    const uint16_t id = slotinfo[1].id;
    if (id == 0x700F) {
        uint8_t b = 0;
        return iodrv::ReadIo(0x70, &b, 0) && !(b & 0x04) ? 1 : 0;
    }
    for (const Line& l : kDtr) {
        if (l.id != id || l.expander != 0x4E)
            continue;
        // Release the DCD line as an input, keeping the other lines as they are.
        uint8_t b[2] = {0xFF, 0xFF};
        if (!iodrv::ReadIo(0x4E, b, 1))
            return 0;
        b[0] = 0x20;
        if (!iodrv::WriteIo(0x4E, b, 1) || !iodrv::ReadIo(0x4E, b, 1))
            return 0;
        return (b[0] & 0x20) ? 0 : 1;
    }
    return 0;
}
