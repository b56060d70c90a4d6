// Program save, validation and load through the master side of the programming protocol, and
// the register clone file.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/cfmgr.h"
#include "core/cfmgr_internal.h"
#include "core/pgm_port.h"
#include "core/command_master.h"
#include "core/hdisk.h"
#include "core/main.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "core/system.h"
#include "core/timer.h"
#include "core/util.h"
#include "iec/vm/t5vm.h"
#include "iec/vm/t5vmwarm.h"

// Shared staging area for program data. PgmReadFile puts block data here, LoadPgm sends from it,
// SavePgm builds a whole file here and CFM_ProgramInfo uploads into it, so each of these calls
// overwrites what an earlier one left.
uint8_t dnld_image[DNLD_IMAGE_SIZE];
// Each public program call stores its own return value here. CFM_ReleaseProgramConnection and
// PgmReadFile leave it unchanged.
int32_t MCMD_Errno = 0;

namespace {

constexpr uint32_t kPiece = 0xF800;          // file reads and writes of the image area
constexpr uint32_t kLargeBlock = 4u << 20;   // types 11 and 20
constexpr uint32_t kBlockMax = 2u << 20;     // every other type
constexpr uint32_t kSendPiece = 64;          // data packets to the controller
constexpr uint16_t kVersionWords = 54279;    // initial-read version, then the kernel revision text
// Six 16-bit words, 12 bytes, starting at word kVersionWords of plc_reg; LoadDat keeps them across
// a clone load.
constexpr uint32_t kKeptWords = 6;
constexpr char kIecClone[] = "/mnt/USB0/PIECclone.dat";
constexpr char kIecBackup[] = "/mnt/cfg/T5_BKP.RET";
constexpr char kIecRetain[] = "/mnt/cfg/t5.ret";

// Index entry for one block that PgmReadFile read and LoadPgm sends. The length does not include
// the 2-byte CRC that follows the block in the file.
struct PgmBlock {
    uint16_t type;
    uint32_t value;
    uint32_t offset;  // of the data in dnld_image
    uint32_t length;
};
// Only the first g_block_count entries are valid. Any failed read resets the count to 0, so a
// partly read file leaves nothing for LoadPgm to send.
PgmBlock g_blocks[PGM_FILE_MAX_BLOCKS];
uint32_t g_block_count = 0;
// Only a successful ValidatePgm sets this, and every release clears it; LoadPgm needs both this
// flag and g_connected.
bool g_validated = false;
bool g_connected = false;
uint8_t g_node = 0;
// Holds outgoing command bytes and also the reply: AskVersion reads the controller's answer from
// here after MCMD_SendCmd returns.
uint8_t g_buf[MCMD_DATA_MAX];

// Reads exactly n bytes (in pieces of at most 0xF800); false when the file ends or fails first.
bool ReadAll(FX_FILE* f, uint8_t* dst, uint32_t n)
{
    // A read that returns zero bytes is taken as the end of the file, so a short file fails
    // instead of looping forever.
    for (uint32_t got = 0; got < n;) {
        uint32_t count = 0;
        if (CF_Read(f, dst + got, std::min(n - got, kPiece), &count) != CF_OK || count == 0)
            return false;
        got += count;
    }
    return true;
}

int32_t Connect()
{
    // The node is stored before init so every later command addresses it; g_connected is set only
    // on success, so a failed init leaves nothing for the release to close.
    g_node = CfmTargetNode();
    const int r = MCMD_Init(g_node);
    if (r != 0)
        return r;
    g_connected = true;
    return 0;
}

bool Command(uint8_t command, std::initializer_list<uint8_t> bytes, uint16_t expect = CMD_ACK)
{
    std::copy(bytes.begin(), bytes.end(), g_buf);
    // The byte count is cast to uint8_t and each call overwrites the start of g_buf.
    return MCMD_SendCmd(command, static_cast<uint8_t>(bytes.size()), g_buf) == expect;
}

// The same command with 0 in place of 1 is sent by CFM_ReleaseProgramConnection, which marks it as
// the unlock.
bool Lock() { return Command(25, {g_node, 1, 232, 253}); }

// An upload of a memory type into dst (capacity bytes): the count received, -1 when the
// controller refused or went silent, -2 when it did not fit (the rest is read and dropped).
int64_t Upload(uint8_t type, bool header, uint8_t* dst, uint32_t capacity)
{
    g_buf[0] = g_node;
    g_buf[1] = type;
    g_buf[2] = 1;
    // With header set, the third byte (1) is sent too; SavePgm uses this form with an 8-byte
    // buffer to get the block length at bytes 4..7.
    if (MCMD_SendCmd(5, header ? 3 : 2, g_buf) != CMD_ACK)
        return -1;
    uint32_t got = 0;
    bool fits = true;
    for (;;) {
        uint8_t n = 0;
        if (MCMD_GetData(&n, g_buf) != CMD_DATA)
            return -1;
        // Every packet is acknowledged before the next one is fetched, including the empty packet
        // that ends the transfer.
        MCMD_SendCntl(CMD_ACK);
        if (n == 0)
            return fits ? got : -2;
        // got never exceeds capacity, so the subtraction cannot wrap. Example: capacity 8, packets
        // of 8 then 4: the first is stored, the second sets fits false, and once the empty packet
        // arrives the result is -2. Later packets are still read and acknowledged, which keeps the
        // exchange in step.
        if (n > capacity - got)
            fits = false;
        if (fits) {
            std::memcpy(dst + got, g_buf, n);
            got += n;
        }
    }
}

struct Version {
    uint16_t product;
    uint16_t version;  // major * 256 + minor
};

// The controller's version reply (3 bytes, or 5 when the product code needs two).
bool AskVersion(Version& v)
{
    g_buf[0] = g_node;
    if (MCMD_SendCmd(8, 1, g_buf) != CMD_DATA)
        return false;
    // A first byte of 255 marks the wide form, with the product code little-endian in bytes 3..4.
    // The version is big-endian in bytes 1..2, so the reply {12, 3, 5} gives product 12 and
    // version 0x0305.
    const bool wide = g_buf[0] == 255;
    v.product = wide ? GetLe16(g_buf + 3) : g_buf[0];
    v.version = static_cast<uint16_t>(g_buf[1] << 8 | g_buf[2]);
    return true;
}

// The program file replaced as a whole: written under a name of its own beside it, synced, then
// renamed over the old one, so a pulled medium or a full one leaves the old file or the new one
// under the real name, never half a file or none.
int32_t WriteReplacing(const char* name, std::initializer_list<std::pair<const uint8_t*, uint32_t>> parts)
{
    const std::string final_name = CfUpper(name);
    // The temporary name is the upper-cased final name plus ".NEW".
    const std::string temp = final_name + ".NEW";
    FX_FILE f {};
    int16_t s = CF_Open(&f, temp.c_str(), 0x06);
    if (s != CF_OK)
        return s;
    for (const auto& [data, size] : parts) {
        // Each part is written in pieces of at most kPiece, and writing stops at the first error.
        for (uint32_t at = 0; at < size && s == CF_OK; at += kPiece) {
            uint32_t written = 0;
            s = CF_Write(&f, data + at, std::min(size - at, kPiece), &written);
        }
    }
    if (s == CF_OK)
        s = CF_Sync(&f);
    // The file is closed even after a failed write; an error from the close is reported only when
    // nothing failed before it.
    const int16_t c = CF_Close(&f);
    if (s == CF_OK)
        s = c;
    if (s == CF_OK)
        s = CF_ReplaceFile(temp.c_str(), final_name.c_str());
    // After any failure the temporary file is deleted if its drive resolves, so the old file stays
    // as it was.
    FX_MEDIA* m = CfDriveChk(final_name.c_str());
    if (s != CF_OK && m)
        _fxe_file_delete(m, temp.c_str());
    return s;
}

// These block types hold 9-byte register records, which LoadPgm sends one at a time rather than as
// a data stream.
bool RegisterBlock(const PgmBlock& b) { return b.type == 9 || b.type == 11 || b.type == 99; }

// One register setting of a block: u32 reference, 4 value bytes, u8 width in bits.
bool SendRegister(const uint8_t* rec)
{
    const uint32_t ref = GetLe32(rec);
    const uint8_t width = rec[8];
    // Widths below 8 send one value byte; 16 sends 2 and 24 sends 3. Any width of 40 or more needs
    // over 4 bytes and is refused before anything is sent.
    const uint32_t bytes = width < 8 ? 1 : width / 8u;
    if (bytes > 4)
        return false;
    uint8_t n = 0;
    g_buf[n++] = g_node;
    g_buf[n++] = width;
    const uint16_t low = static_cast<uint16_t>(ref);
    // For these two values of the reference's low 16 bits, the four reference bytes go out
    // unchanged. For all others, two zero bytes come first and the top bit of the fourth byte is
    // cleared.
    if (low != 1776 && low != 1777) {
        g_buf[n++] = 0;
        g_buf[n++] = 0;
        g_buf[n++] = rec[0];
        g_buf[n++] = rec[1];
        g_buf[n++] = rec[2];
        g_buf[n++] = rec[3] & 0x7F;
    } else {
        for (int i = 0; i < 4; ++i)
            g_buf[n++] = rec[i];
    }
    for (uint32_t i = 0; i < bytes; ++i)
        g_buf[n++] = rec[4 + i];
    // At most 12 bytes go out: node, width, 6 reference bytes and 4 value bytes.
    return MCMD_SendCmd(24, n, g_buf) == CMD_ACK;
}

bool SendBlock(const PgmBlock& b)
{
    // Command 4 announces the block type. The data then follows in packets of up to 64 bytes, and
    // a zero-length packet ends it, the same terminator Upload expects.
    if (!Command(4, {g_node, static_cast<uint8_t>(b.type)}))
        return false;
    const uint8_t* data = dnld_image + b.offset;
    for (uint32_t at = 0; at < b.length; at += kSendPiece) {
        const uint32_t n = std::min(kSendPiece, b.length - at);
        std::memcpy(g_buf, data + at, n);
        if (MCMD_SendData(static_cast<uint8_t>(n), g_buf) != CMD_ACK)
            return false;
    }
    return MCMD_SendData(0, g_buf) == CMD_ACK;
}

// A retained-variable file (the clone or the backup) kept as the runtime's own retained file,
// which the next warm start reads; the retained file is replaced only by a whole copy.
void CopyToIecRetain(const char* board_path)
{
    // A source that cannot be opened leaves the retained file as it was.
    FILE* f = std::fopen(Board_Path(board_path).c_str(), "rb");
    if (!f)
        return;
    std::vector<uint8_t> data;
    uint8_t piece[1024];
    for (size_t n; (n = std::fread(piece, 1, sizeof piece, f)) > 0;)
        data.insert(data.end(), piece, piece + n);
    std::fclose(f);
    // The whole source is read into memory first, so the retained file is replaced in one call. A
    // failure is printed and recorded through PersistFailure.
    if (!ReplaceFile(Board_Path(kIecRetain), {{data.data(), data.size()}}, 0644, true)) {
        std::perror("write failed\n");
        PersistFailure(PS_IEC_RETAIN);
    }
}

}  // namespace

void CFM_ReleaseProgramConnection()
{
    // Does nothing without a connection. It clears g_validated, so a LoadPgm after any release is
    // refused.
    if (!g_connected)
        return;
    // The reply is not checked; the connection is closed either way.
    Command(25, {g_node, 0, 0xF4, 0x01});  // unlock, time-outs back to 500 ms
    MCMD_Close();
    g_connected = false;
    g_validated = false;
}

int32_t CFM_ProgramInfo(uint8_t* buffer80)
{
    // On success the connection stays open for ValidatePgm and LoadPgm; only a failed lock or
    // upload releases it here.
    const int32_t r = Connect();
    if (r != 0)
        return MCMD_Errno = r;
    const int64_t got = Lock() ? Upload(4, false, dnld_image, DNLD_IMAGE_SIZE) : -1;
    if (got < 0) {
        CFM_ReleaseProgramConnection();
        return MCMD_Errno = CFM_NOT_ACKED;
    }
    std::memset(buffer80, 0, 80);
    // buffer80 receives the first 80 bytes of the type 4 block, zero-padded when the block is
    // shorter.
    std::memcpy(buffer80, dnld_image, std::min<int64_t>(got, 80));
    return MCMD_Errno = 0;
}

// The file is a PgmFileHeader, then for each block a PgmBlockHeader, its data and a little-endian
// CRC-16 of that data.
int32_t PgmReadFile(const char* name, PgmFileHeader* header, uint8_t* buffer80)
{
    g_block_count = 0;
    FX_FILE f {};
    const int16_t s = CF_Open(&f, name, 0);
    if (s != CF_OK)
        return s;
    // Every failure after the open goes through here, so the file is closed and no half-read block
    // list remains.
    auto fail = [&f](int32_t code) {
        CF_Close(&f);
        g_block_count = 0;
        return code;
    };
    PgmFileHeader h {};
    if (!ReadAll(&f, reinterpret_cast<uint8_t*>(&h), sizeof h))
        return fail(CFM_MALFORMED);
    const uint32_t count = GetLe16(h.blocks);
    // The count is checked before any g_blocks entry is written, so the index cannot overrun.
    if (GetLe16(h.magic) != PGM_FILE_MAGIC || count > PGM_FILE_MAX_BLOCKS)
        return fail(CFM_MALFORMED);
    uint32_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        PgmBlockHeader bh {};
        if (!ReadAll(&f, reinterpret_cast<uint8_t*>(&bh), sizeof bh))
            return fail(CFM_MALFORMED);
        const uint16_t type = GetLe16(bh.type);
        const uint32_t length = GetLe32(bh.length);
        if (length > (type == 11 || type == 20 ? kLargeBlock : kBlockMax))
            return fail(CFM_MALFORMED);
        // Each block starts at an even offset. With lengths 3 and 4, the first takes bytes 0..2
        // and the second starts at 4.
        at = (at + 1) & ~1u;
        // at is at most DNLD_IMAGE_SIZE and length at most 4 MiB, so the sum cannot wrap in 32
        // bits.
        if (at + length > DNLD_IMAGE_SIZE)
            return fail(CFM_TOO_LARGE);
        uint8_t crc[2];
        if (!ReadAll(&f, dnld_image + at, length) || !ReadAll(&f, crc, 2))
            return fail(CFM_MALFORMED);
        if (GetLe16(crc) != crc16(dnld_image + at, length))
            return fail(CFM_MALFORMED);
        // These are the same bytes CFM_ProgramInfo reports from the controller, so the two can be
        // compared.
        if (type == 4 && buffer80) {
            std::memset(buffer80, 0, 80);
            std::memcpy(buffer80, dnld_image + at, std::min<uint32_t>(length, 80));
        }
        g_blocks[g_block_count++] = {type, GetLe32(bh.value), at, length};
        at += length;
    }
    CF_Close(&f);
    // The header is handed back only when every block was read and checked.
    if (header)
        *header = h;
    return CF_OK;
}

int32_t ValidatePgm(const char* name, uint8_t* buffer80)
{
    g_validated = false;
    PgmFileHeader h {};
    // The file is read and checked before the connection is examined, so buffer80 is filled even
    // when the controller later fails.
    int32_t r = PgmReadFile(name, &h, buffer80);
    if (r == CF_OK) {
        Version v {};
        if (!g_connected || !AskVersion(v))
            r = CFM_NOT_ACKED;
        else if (v.product != GetLe16(h.product))
            r = CFM_OTHER_PRODUCT;
        else if (v.version < (h.major << 8 | h.minor))
            r = CFM_OLDER_FIRMWARE;
    }
    if (r != CF_OK) {
        CFM_ReleaseProgramConnection();
        // After any failure the connection is released and LoadProgram runs.
        LoadProgram();
        return MCMD_Errno = r;
    }
    g_validated = true;
    return MCMD_Errno = 0;
}

int32_t LoadPgm()
{
    // Needs a connection that is still open and a ValidatePgm that succeeded on it. Connected but
    // unvalidated reports CFM_MALFORMED; not connected reports CFM_NOT_ACKED.
    if (!g_connected || !g_validated) {
        CFM_ReleaseProgramConnection();
        return MCMD_Errno = g_connected ? CFM_MALFORMED : CFM_NOT_ACKED;
    }
    // Command 2 goes first; blocks then follow in file order, and sending stops at the first
    // refusal.
    int32_t result = Command(2, {g_node, 0}) ? 0 : CFM_NOT_ACKED;
    for (uint32_t i = 0; i < g_block_count && result == 0; ++i) {
        const PgmBlock& b = g_blocks[i];
        if (b.type == 9 && b.value == 0xFFFFFFFFu)
            continue;  // a block without data
        if (RegisterBlock(b)) {
            // Only whole 9-byte records are sent. A 20-byte block sends records at offsets 0 and
            // 9, and its last 2 bytes are not sent.
            for (uint32_t at = 0; at + 9 <= b.length && result == 0; at += 9)
                if (!SendRegister(dnld_image + b.offset + at))
                    result = CFM_NOT_ACKED;
        } else if (!SendBlock(b)) {
            result = CFM_NOT_ACKED;
        }
    }
    // The flag is read once here because it is cleared below whether or not the load succeeded.
    const bool automatic = Sys_AutoLoad;
    // Saving and switching to run happen only for a successful automatic load with no manual key
    // and bit 0x10 set in register 164.
    if (result == 0 && automatic && !Sys_ManualLoadKey && (SR(164) & 0x10)) {
        SaveProgram();
        SetPlcMode(MODE_RUN);
    }
    CFM_ReleaseProgramConnection();
    if (result != 0)
        LoadProgram();
    if (automatic) {
        if (ValtrixRuntime)
            RestoreBBRAM(1);
        Sys_ManualLoadKey = 0;
        Sys_AutoLoad = 0;
        Sys_AppLoad = 0;
    }
    MCMD_Errno = result;
    // The clone is applied only after a successful load. A failed clone load sets bit 0x0800 of
    // register 164, and bit 0x0200 is cleared either way. The registers are loaded before
    // SaveProgram and AutoSaveRegisters so the saved state includes the clone, and the warm reset
    // comes last.
    if (result == 0 && Clon_LoadClone) {
        Clon_LoadClone = 0;
        if (LoadDat(CLONE_FILE) != CF_OK)
            SR_Put(164, SR(164) | 0x0800);
        SR_Put(164, SR(164) & ~0x0200);
        TCH_BeepOvrd(0);
        SaveProgram();
        AutoSaveRegisters();
        SYS_WarmReset();
    }
    return result;
}

int32_t SavePgm(const char* name)
{
    int32_t result = Connect();
    if (result != 0)
        return MCMD_Errno = result;
    // Header space is reserved at the start; the header itself is written last because it needs
    // the version answer.
    uint32_t at = sizeof(PgmFileHeader);
    Version v {};
    // When the lock or the version query fails, the loop below does nothing and the connection is
    // still released.
    if (!Lock() || !AskVersion(v))
        result = CFM_NOT_ACKED;
    const uint32_t f = NV_EditorFeatures;
    std::vector<uint8_t> types = {4, 0, 5, 6};
    if (f & 0x01)
        types.push_back(20);
    if (f & 0x02)
        types.push_back(21);
    if (f & 0x04)
        types.push_back(22);
    types.push_back(33);  // always written; counted only with feature bits 0x90
    for (uint8_t type : types) {
        if (result != 0)
            break;
        uint8_t stored[8] = {};
        // The 8-byte descriptor holds the block length in bytes 4..7, which is later checked
        // against the data actually uploaded.
        if (Upload(type, true, stored, sizeof stored) != 8) {
            result = CFM_NOT_ACKED;
            break;
        }
        const uint32_t length = GetLe32(stored + 4);
        // Checks for room for the block header and its CRC before either is written.
        if (at + sizeof(PgmBlockHeader) + 2 > DNLD_IMAGE_SIZE) {
            result = CFM_TOO_LARGE;
            break;
        }
        uint8_t* bh = dnld_image + at;
        std::memset(bh, 0, sizeof(PgmBlockHeader));
        PutLe16(bh, type);
        PutLe32(bh + 8, length);
        at += sizeof(PgmBlockHeader);
        // The capacity leaves 2 bytes after the data for the CRC.
        const int64_t got = Upload(type, false, dnld_image + at, DNLD_IMAGE_SIZE - at - 2);
        if (got < 0) {
            result = got == -2 ? CFM_TOO_LARGE : CFM_NOT_ACKED;
            break;
        }
        if (static_cast<uint64_t>(got) != length) {
            result = CFM_MALFORMED;
            break;
        }
        PutLe16(dnld_image + at + got, crc16(dnld_image + at, static_cast<size_t>(got)));
        at += static_cast<uint32_t>(got) + 2;
    }
    if (result == 0) {
        PgmFileHeader& h = *reinterpret_cast<PgmFileHeader*>(dnld_image);
        std::memset(&h, 0, sizeof h);
        PutLe16(h.product, v.product);
        h.minor = static_cast<uint8_t>(v.version);
        h.major = static_cast<uint8_t>(v.version >> 8);
        // Four blocks are always counted, plus one for each feature bit. With f = 0x13 this gives
        // 4 + 1 + 1 + 0 + 1 = 7, the same as the seven types written.
        PutLe16(h.blocks, static_cast<uint16_t>(4 + (f & 1) + (f >> 1 & 1) + (f >> 2 & 1) + ((f & 0x90) ? 1 : 0)));
        PutLe16(h.magic, PGM_FILE_MAGIC);
        result = WriteReplacing(name, {{dnld_image, at}});
    }
    CFM_ReleaseProgramConnection();
    return MCMD_Errno = result;
}

// ---- clone file -------------------------------------------------------------------------------

int32_t MakeDat(const char* name)
{
    // On the runtime, the runtime call with the clone path runs before the registers are captured.
    if (ValtrixRuntime && pDB)
        T5VMWarm_ShutDown(pDB, kIecClone);
    uint8_t crc[2];
    PutLe16(crc, crc16(plc_reg, PLC_REG_SIZE));
    // The clone is the whole of plc_reg followed by a little-endian CRC-16 of it.
    return WriteReplacing(name, {{plc_reg, PLC_REG_SIZE}, {crc, 2}});
}

int32_t CloneReadFile(const char* name, uint8_t* image)
{
    FX_FILE f {};
    const int16_t s = CF_Open(&f, name, 0);
    if (s != CF_OK)
        return s;
    uint8_t crc[2];
    // Both reads must be complete, so a short file counts as malformed.
    const bool whole = ReadAll(&f, image, PLC_REG_SIZE) && ReadAll(&f, crc, 2);
    CF_Close(&f);
    // A clone whose check fails is refused as malformed: nothing of it reaches the image.
    return whole && GetLe16(crc) == crc16(image, PLC_REG_SIZE) ? CF_OK : CFM_MALFORMED;
}

int32_t LoadDat(const char* name)
{
    // The clone's IEC retained variables become the retained file the warm start after the load
    // reads.
    if (ValtrixRuntime) {
        if (pDB)
            T5VMWarm_LoadFromFile(pDB, kIecClone);
        CopyToIecRetain(kIecClone);
    }
    // plc_reg stays untouched until the whole clone has passed its CRC.
    static uint8_t image[PLC_REG_SIZE];
    const int32_t s = CloneReadFile(name, image);
    if (s != CF_OK)
        return s;
    uint8_t kept[2 * kKeptWords];
    // These 12 bytes are saved before the copy and put back after it, so the clone never
    // overwrites them.
    std::memcpy(kept, plc_reg + 2 * kVersionWords, sizeof kept);
    std::memcpy(plc_reg, image, PLC_REG_SIZE);
    std::memcpy(plc_reg + 2 * kVersionWords, kept, sizeof kept);
    return CF_OK;
}

// ---- IEC retained-variable backup ------------------------------------------------------------

void t5_reg_store_backup()
{
    char path[255];
    // A failure is reported only when the save itself fails; with no pDB or no resolved path,
    // nothing happens.
    if (pDB && T5_GetFullPath(kIecBackup, path) && !T5VMWarm_SaveToFile(pDB, path)) {
        std::printf("Retained variables not saved: %s\n", path);
        PersistFailure(PS_IEC_RETAIN);
    }
}

void t5_reg_load_backup()
{
    char path[255];
    if (pDB && T5_GetFullPath(kIecBackup, path))
        T5VMWarm_LoadFromFile(pDB, path);
    // The copy runs even when pDB is null or the path does not resolve.
    CopyToIecRetain(kIecBackup);
}
