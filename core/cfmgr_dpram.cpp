// File request mailbox: the loaders that turn channel requests into manager requests, and the
// clients of the file-instruction, data-logger and debug-log channels.
#include <cstring>

#include "core/cfmgr.h"
#include "core/plc_regs.h"
#include "core/util.h"

// Carries file requests between client calls and the media manager through one shared mailbox,
// dpram, which holds a file-instruction channel with request and data areas, plus logger, e-mail
// and debug-log channels. A client fills a channel and toggles its request byte. The channel
// counts as busy while request differs from ack, and the same client call with CF_POLL collects
// the result. Pointers written into the mailbox are offsets from its start; the CFM_Load* loaders
// turn them into handles before passing a control block to CFM_LoadReq. Each loader returns 0,
// leaving the request in place, while SR174 is set or its block is not idle.
DpramMailbox dpram;

namespace {

// Mailbox-relative offsets of the data area and of the file channel's request area; posted records
// carry these offsets, never pointers.
constexpr uint32_t kDataArea = offsetof(DpramMailbox, data);
constexpr uint32_t kArea = offsetof(DpramMailbox, file) + offsetof(DpramFileChannel, area);
constexpr uint32_t kAreaSize = sizeof dpram.file.area;

// Where each operation keeps its copy in the request area: the record's words, the count word
// after them, then the file name.
constexpr uint32_t kReadWords = 10, kWriteWords = 13;
// With 4-byte words, a read keeps 40 bytes of record, its count at 40 and its name from 44. A
// write keeps 52 bytes of record, its count at 52 and its name from 56.
constexpr uint32_t kReadCount = 4 * kReadWords, kReadName = kReadCount + 4;
constexpr uint32_t kWriteCount = 4 * kWriteWords, kWriteName = kWriteCount + 4;
// Delete holds one name offset in word 0 and the name from byte 4. Rename and copy hold two
// offsets in words 0 and 4, with the first name from byte 8 and the second in the data area.
constexpr uint32_t kDeleteName = 4, kRenameName = 8;

// Relocate adds this handle to an offset below sizeof dpram; it gives 0 for any other offset, so
// offset 0 becomes Base() itself.
uint32_t Base() { return CF_Area(&dpram, sizeof dpram); }

uint32_t Offset(const void* p) { return static_cast<uint32_t>(static_cast<const uint8_t*>(p) - reinterpret_cast<const uint8_t*>(&dpram)); }

// A relocated mailbox offset; an offset outside the mailbox names nothing.
uint32_t Relocate(uint32_t offset) { return offset < sizeof dpram ? Base() + offset : 0; }

bool RemovalPending() { return SR(174) != 0; }

// request flips between 0 and 1 on each post, so the channel is busy from the post until ack holds
// the same value.
bool Busy(uint8_t request, uint8_t ack) { return request != ack; }

uint8_t Toggled(uint8_t request) { return request == 0 ? 1 : 0; }

// ---- file-instruction channel ---------------------------------------------------------------

CfFileRequest& AreaRecord() { return *reinterpret_cast<CfFileRequest*>(dpram.file.area); }

// Matches .csv or .CSV anywhere in the name, not only at its end; other mixes of case do not
// match.
bool HasCsvExtension(const char* name) { return std::strstr(name, ".csv") || std::strstr(name, ".CSV"); }

// Bytes of data a register-file request moves: a bit takes one bit of a word, a raw write its
// count of bytes, a by-column read at most one value per sampled row.
}  // namespace

// Example: type 2 with count 17 takes (17 + 15) / 16 * 2 = 4 bytes. The general product runs in 64
// bits. A type above 8 gives UINT32_MAX, more than the data area, so both clients refuse it.
uint32_t CF_RequestLength(const CfFileRequest& r, bool write)
{
    if (write) {
        if ((r.w9 & 0xFFFF) == CF_SUBTYPE_WRITE_LIST)
            return r.w10 >> 16;
        if (r.format == 0)
            return r.count;
    } else {
        if ((r.w8 & 0xFFFF) == CF_SUBTYPE_READ_TABLE)
            return r.w8 >> 16;
        if (r.selector == -1)
            return 4;
        // For a selector below -1, type 0 takes the low 16 bits of count plus one. Other types
        // multiply the high 16 bits of count, or 600 when those are 0, by the type's width and
        // divide by 8.
        if (r.selector < -1) {
            if (r.type == 0)
                return (r.count & 0xFFFF) + 1;
            const uint32_t n = (r.count >> 16) ? (r.count >> 16) : 600;
            return r.type <= 8 ? n * CF_TypeWidth[r.type] / 8 : 0;
        }
    }
    if (r.type == 2)
        return (r.count + 15) / 16 * 2;
    return r.type <= 8 ? static_cast<uint32_t>(static_cast<uint64_t>(r.count) * CF_TypeWidth[r.type] / 8)
                       : UINT32_MAX;
}

namespace {

uint32_t DataLength(const CfFileRequest& r, bool write) { return CF_RequestLength(r, write); }

// The name of a register-file request into the area at `at`, with ".csv" added to a CSV name
// of a typed table that has none.
bool PutRequestName(const CfFileRequest& r, uint32_t at, bool typed)
{
    // False when the name handle gives no text, when the copy finds no end within the room, or
    // when the area cannot take .csv plus its NUL (n + 5 bytes).
    const char* name = CF_AreaStr(r.name);
    if (!name)
        return false;
    char* dst = reinterpret_cast<char*>(dpram.file.area + at);
    if (!DpramCopyName(dst, kAreaSize - at, name))
        return false;
    if (r.format == 1 && typed && !HasCsvExtension(dst)) {
        const size_t n = std::strlen(dst);
        if (n + 5 > kAreaSize - at)
            return false;
        std::memcpy(dst + n, ".csv", 5);
    }
    return true;
}

// Fills the channel and toggles request without a busy check; each caller makes that check first.
// Bit 7 of flags is left out of the drive byte.
int PostFile(uint8_t flags, uint8_t operation)
{
    DpramFileChannel& c = dpram.file;
    c.operation = operation;
    c.drive = flags & 0x7F;
    c.request = Toggled(c.request);
    return CF_PENDING;
}

int PollFile()
{
    const DpramFileChannel& c = dpram.file;
    // The result is narrowed to a signed 16-bit value before it widens to int.
    return Busy(c.request, c.ack) ? CF_PENDING : static_cast<int16_t>(c.result);
}

// A request of the file channel whose poll is the result alone.
template <typename PostFn>
int FileRequest(uint8_t flags, PostFn post)
{
    // A poll never posts. A post on a busy channel returns CF_BUSY and leaves the earlier request
    // untouched.
    if (flags & CF_POLL)
        return PollFile();
    if (Busy(dpram.file.request, dpram.file.ack))
        return CF_BUSY;
    return post();
}

void StoreCount(const CfFileRequest* request, uint32_t at)
{
    // The count goes back only when count_out maps to four bytes of the caller's area.
    if (uint8_t* p = CF_AreaPtr(request->count_out, 4))
        std::memcpy(p, dpram.file.area + at, 4);
}

// Two names: the first into the request area, the second into the data area.
int PostNames(uint8_t flags, const uint32_t* names, uint8_t operation)
{
    const char* from = names ? CF_AreaStr(names[0]) : nullptr;
    const char* to = names ? CF_AreaStr(names[1]) : nullptr;
    char* a = reinterpret_cast<char*>(dpram.file.area + kRenameName);
    char* b = reinterpret_cast<char*>(dpram.data);
    // A null array, or a name that does not copy, refuses the request before request is toggled,
    // though the first copy may already be in the area.
    if (!from || !to || !DpramCopyName(a, kAreaSize - kRenameName, from) || !DpramCopyName(b, sizeof dpram.data, to))
        return CF_BAD_NAME;
    PutLe32(dpram.file.area, Offset(a));
    PutLe32(dpram.file.area + 4, Offset(b));
    return PostFile(flags, operation);
}

// Relocates the record's name words (count of them) and expands their date codes.
void RelocateNames(int count)
{
    // Each word is rewritten in place, so this runs once per posted request; run again, it would
    // treat a handle as an offset.
    for (int i = 0; i < count; ++i) {
        const uint32_t h = Relocate(GetLe32(dpram.file.area + 4 * i));
        PutLe32(dpram.file.area + 4 * i, h);
        if (char* name = reinterpret_cast<char*>(CF_AreaPtr(h, 1)))
            ConvertMeta(name, CF_AreaRoom(h));
    }
}

// ---- data-logger, e-mail and debug-log channels ---------------------------------------------

int Post(DpramChannel& c, uint8_t operation, uint8_t drive, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0,
         uint32_t a3 = 0)
{
    if (Busy(c.request, c.ack))
        return CF_BUSY;
    c.operation = operation;
    c.drive = drive;
    c.args[0] = a0;
    c.args[1] = a1;
    c.args[2] = a2;
    c.args[3] = a3;
    c.request = Toggled(c.request);
    return CF_PENDING;
}

bool DriveBMeasured() { return Cf_Media2.total_blocks * Cf_Media2.space_known * Cf_Media2.kb_per_block != 0; }

// While the product of Cf_Media2's total_blocks, space_known and kb_per_block is 0, the status
// comes from SR175; once it is nonzero, the status is 0.
int StatusOf() { return DriveBMeasured() ? 0 : SR(175); }

// An answered request gives its own result. While one is outstanding and that product is 0, a
// nonzero SR175 is returned in its place, so a medium status ends the caller's wait.
int ResultOf(const DpramChannel& c)
{
    if (!Busy(c.request, c.ack))
        return c.result;
    if (DriveBMeasured())
        return CF_PENDING;
    return SR(175) != 0 ? SR(175) : CF_PENDING;
}

// The drive is not consulted: total and free come from SR dwords 178 and 176, and the result is
// always 0.
int FreeSpaceOf(uint32_t* total_kb, uint32_t* free_kb)
{
    if (total_kb)
        *total_kb = SR_Dword(178);
    if (free_kb)
        *free_kb = SR_Dword(176);
    return 0;
}

// The loader shared by the data-logger and debug-log channels.
int LoadLoggerChannel(DpramChannel& c, CFCB& block)
{
    if (RemovalPending() || block.state != CFCB_IDLE)
        return 0;
    // args is the handle of the channel's own args array, so open, write and close hand the
    // manager all four words. Free space and mkdir pass their words as values.
    const uint32_t args = DpramHandle(c.args);
    switch (c.operation) {
    case CFDL_STATUS: return CFM_LoadReq(&block, c.drive, CFM_STATUS, 0, 0);
    case CFDL_FREE: return CFM_LoadReq(&block, c.drive, CFM_FREE_SPACE, c.args[0], c.args[1]);
    case CFDL_MKDIR: return CFM_LoadReq(&block, c.drive, CFM_MKDIR, c.args[0], 0);
    case CFDL_OPEN: return CFM_LoadReq(&block, c.drive, CFM_OPEN, args, 0);
    case CFDL_WRITE:
        // Writes and closes add to cfm.requests; status, free space, mkdir and open do not.
        ++cfm.requests;
        return CFM_LoadReq(&block, c.drive, CFM_WRITE, args, 0);
    case CFDL_CLOSE:
        ++cfm.requests;
        return CFM_LoadReq(&block, c.drive, CFM_CLOSE, args, 0);
    default:
        return 1;  // nothing for the manager: the poll answers 97
    }
}

}  // namespace

uint32_t DpramHandle(const void* p) { return Relocate(Offset(p)); }

// Copies until a NUL or a space, turning each '/' into '\', and writes the NUL itself, so "A/B C"
// gives "A\B". False when neither ends the name within room bytes, or when a pointer is null.
bool DpramCopyName(char* dst, uint32_t room, const char* name)
{
    if (!dst || !name)
        return false;
    for (uint32_t i = 0; i < room; ++i) {
        const char c = name[i];
        if (c == 0 || c == ' ') {
            dst[i] = 0;
            return true;
        }
        dst[i] = c == '/' ? '\\' : c;
    }
    return false;
}

int CFM_LoadDpramReq()
{
    CFCB& block = tCFCB[CFCB_DPRAM];
    if (RemovalPending() || block.state != CFCB_IDLE)
        return 0;
    DpramFileChannel& c = dpram.file;
    CfFileRequest& r = AreaRecord();
    // Handle of the request area, where the client copied the record.
    const uint32_t record = Base() + kArea;
    switch (c.operation) {
    case DPRAM_READ:
    case DPRAM_WRITE: {
        // The offsets the client set become handles in place before the manager sees the record,
        // so this must run once per post.
        r.name = Relocate(r.name);
        r.data = Relocate(r.data);
        r.count_out = Relocate(r.count_out);
        if (char* name = reinterpret_cast<char*>(CF_AreaPtr(r.name, 1)))
            ConvertMeta(name, CF_AreaRoom(r.name));
        if (c.operation == DPRAM_WRITE)
            ++cfm.requests;
        return CFM_LoadReq(&block, c.drive, c.operation == DPRAM_READ ? CFM_READ_FILE : CFM_WRITE_FILE, record, 0);
    }
    case DPRAM_RENAME:
    case DPRAM_COPY:
        RelocateNames(2);
        ++cfm.requests;
        return CFM_LoadReq(&block, c.drive, c.operation == DPRAM_RENAME ? CFM_RENAME : CFM_COPY, record, 0);
    case DPRAM_DELETE:
        RelocateNames(1);
        ++cfm.requests;
        return CFM_LoadReq(&block, c.drive, CFM_DELETE, record, 0);
    case DPRAM_FORMAT:
        ++cfm.requests;
        return CFM_LoadReq(&block, c.drive, CFM_FORMAT, 0, 0);
    // An unknown operation returns 1 and loads nothing.
    default:
        return 1;
    }
}

int CFM_LoadLoggerReq() { return LoadLoggerChannel(dpram.logger, tCFCB[CFCB_LOGGER]); }
int CFM_LoadDBGLoggerReq() { return LoadLoggerChannel(dpram.dbglog, tCFCB[CFCB_DBGLOG]); }

// Same rules as the logger loader, on the e-mail block; only closes and reads add to cfm.requests.
int CFM_LoadEmailReq()
{
    DpramChannel& c = dpram.email;
    CFCB& block = tCFCB[CFCB_EMAIL];
    if (RemovalPending() || block.state != CFCB_IDLE)
        return 0;
    const uint32_t args = DpramHandle(c.args);
    switch (c.operation) {
    case CFDL_STATUS: return CFM_LoadReq(&block, c.drive, CFM_STATUS, 0, 0);
    case CFDL_OPEN: return CFM_LoadReq(&block, c.drive, CFM_OPEN, args, 0);
    case CFDL_CLOSE:
        ++cfm.requests;
        return CFM_LoadReq(&block, c.drive, CFM_CLOSE, args, 0);
    case EMAIL_READ:
        ++cfm.requests;
        return CFM_LoadReq(&block, c.drive, CFM_READ, args, 0);
    case EMAIL_LIST: return CFM_LoadReq(&block, c.drive, CFM_LIST, args, 0);
    default:
        return 1;
    }
}

// ---- file-instruction client ----------------------------------------------------------------

int CF_DpramReadFile(uint8_t flags, CfFileRequest* request)
{
    if (!request)
        return CF_BAD_NAME;
    // typed marks the table-read subtype, the only read whose CSV name gets .csv added.
    const bool typed = (request->w8 & 0xFFFF) == CF_SUBTYPE_READ_TABLE;
    const uint32_t length = DataLength(*request, false);
    // The poll recomputes length from the caller's record, so the record must stay unchanged
    // between post and poll.
    if (flags & CF_POLL) {
        if (Busy(dpram.file.request, dpram.file.ack))
            return CF_PENDING;
        const int result = PollFile();
        // Only a read that succeeded put its data in the area; otherwise it holds the last
        // request's bytes.
        uint8_t* p = length <= sizeof dpram.data ? CF_AreaPtr(request->data, length) : nullptr;
        if (result == CF_OK && p)
            std::memcpy(p, dpram.data, length);
        StoreCount(request, kReadCount);
        return result;
    }
    if (Busy(dpram.file.request, dpram.file.ack))
        return CF_BUSY;
    // What would not fit the mailbox's data area, or the requester's own buffer, is never posted.
    if (length > sizeof dpram.data || !CF_AreaPtr(request->data, length))
        return CF_BAD_NAME;
    if (!PutRequestName(*request, kReadName, typed))
        return CF_BAD_NAME;
    // The caller's first 40 bytes go into the area; then name, data and count_out are replaced by
    // mailbox offsets for the loader to relocate.
    std::memcpy(dpram.file.area, request, 4 * kReadWords);
    CfFileRequest& r = AreaRecord();
    r.name = kArea + kReadName;
    r.data = kDataArea;
    r.count_out = kArea + kReadCount;
    // The count word starts at 0, so a request that never sets it reports 0 at the poll.
    PutLe32(dpram.file.area + kReadCount, 0);
    return PostFile(flags, DPRAM_READ);
}

int CF_DpramWriteFile(uint8_t flags, CfFileRequest* request)
{
    if (!request)
        return CF_BAD_NAME;
    if (flags & CF_POLL) {
        if (Busy(dpram.file.request, dpram.file.ack))
            return CF_PENDING;
        StoreCount(request, kWriteCount);
        return PollFile();
    }
    if (Busy(dpram.file.request, dpram.file.ack))
        return CF_BUSY;
    // A write copies its data into the mailbox at post time, so the poll reads only the count and
    // result. A read copies its data back only at the poll.
    const bool typed = (request->w9 & 0xFFFF) == CF_SUBTYPE_WRITE_LIST;
    const uint32_t length = DataLength(*request, true);
    const uint8_t* data = length <= sizeof dpram.data ? CF_AreaPtr(request->data, length) : nullptr;
    if (!data || !PutRequestName(*request, kWriteName, typed))
        return CF_BAD_NAME;
    std::memcpy(dpram.data, data, length);
    std::memcpy(dpram.file.area, request, 4 * kWriteWords);
    CfFileRequest& r = AreaRecord();
    r.name = kArea + kWriteName;
    r.data = kDataArea;
    r.count_out = kArea + kWriteCount;
    PutLe32(dpram.file.area + kWriteCount, 0);
    return PostFile(flags, DPRAM_WRITE);
}

int CF_DpramRenameFile(uint8_t flags, const uint32_t* names)
{
    return FileRequest(flags, [&] { return PostNames(flags, names, DPRAM_RENAME); });
}

int CF_DpramCopyFile(uint8_t flags, const uint32_t* names)
{
    return FileRequest(flags, [&] { return PostNames(flags, names, DPRAM_COPY); });
}

int CF_DpramDeleteFile(uint8_t flags, const uint32_t* name)
{
    return FileRequest(flags, [&] {
        const char* text = name ? CF_AreaStr(name[0]) : nullptr;
        char* dst = reinterpret_cast<char*>(dpram.file.area + kDeleteName);
        if (!text || !DpramCopyName(dst, kAreaSize - kDeleteName, text))
            return static_cast<int>(CF_BAD_NAME);
        PutLe32(dpram.file.area, Offset(dst));
        return PostFile(flags, DPRAM_DELETE);
    });
}

int CF_DpramFormatCard(uint8_t flags)
{
    return FileRequest(flags, [&] { return PostFile(flags, DPRAM_FORMAT); });
}

// ---- data-logger and debug-log clients ------------------------------------------------------

int CFDL_GetStatus() { return StatusOf(); }
int CFDL_GetFreeSpace(int, uint32_t* total_kb, uint32_t* free_kb) { return FreeSpaceOf(total_kb, free_kb); }
// The CFDL_* calls all use the logger channel. The debug log and the data logger both call them,
// so each may find the channel busy with the other's request.
int CFDL_MakeDir(int drive, uint32_t name) { return Post(dpram.logger, CFDL_MKDIR, static_cast<uint8_t>(drive), name); }
int CFDL_Open(uint32_t file, uint32_t name, uint32_t flags) { return Post(dpram.logger, CFDL_OPEN, 0, file, name, flags); }
int CFDL_Write(uint32_t file, uint32_t data, uint32_t length, uint32_t written)
{
    return Post(dpram.logger, CFDL_WRITE, 0, file, data, length, written);
}
int CFDL_Close(uint32_t file) { return Post(dpram.logger, CFDL_CLOSE, 0, file); }
int CFDL_Result() { return ResultOf(dpram.logger); }

// ---- e-mail attachment client -----------------------------------------------------------------

int CFEM_Open(int drive, uint32_t file, uint32_t name) { return Post(dpram.email, CFDL_OPEN, static_cast<uint8_t>(drive), file, name, 0); }
int CFEM_Read(uint32_t file, uint32_t buffer, uint32_t size, uint32_t count)
{
    return Post(dpram.email, EMAIL_READ, 0, file, buffer, size, count);
}
int CFEM_Close(uint32_t file) { return Post(dpram.email, CFDL_CLOSE, 0, file); }
// pattern goes in args[1] and args[0] starts at 0; CFEM_ListCount reads args[0] back.
int CFEM_List(int drive, uint32_t pattern) { return Post(dpram.email, EMAIL_LIST, static_cast<uint8_t>(drive), 0, pattern, 0); }
int CFEM_Result()
{
    const DpramChannel& c = dpram.email;
    return Busy(c.request, c.ack) ? CF_PENDING : c.result;
}
uint32_t CFEM_ListCount() { return dpram.email.args[0]; }

// The same calls again, on the debug-log channel, which CFM_LoadDBGLoggerReq loads into the
// CFCB_DBGLOG block.
int CFDBGL_GetStatus() { return StatusOf(); }
int CFDBGL_GetFreeSpace(int, uint32_t* total_kb, uint32_t* free_kb) { return FreeSpaceOf(total_kb, free_kb); }
int CFDBGL_MakeDir(int drive, uint32_t name) { return Post(dpram.dbglog, CFDL_MKDIR, static_cast<uint8_t>(drive), name); }
int CFDBGL_Open(uint32_t file, uint32_t name, uint32_t flags) { return Post(dpram.dbglog, CFDL_OPEN, 0, file, name, flags); }
int CFDBGL_Write(uint32_t file, uint32_t data, uint32_t length, uint32_t written)
{
    return Post(dpram.dbglog, CFDL_WRITE, 0, file, data, length, written);
}
int CFDBGL_Close(uint32_t file) { return Post(dpram.dbglog, CFDL_CLOSE, 0, file); }
int CFDBGL_Result() { return ResultOf(dpram.dbglog); }
