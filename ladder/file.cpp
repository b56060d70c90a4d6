// File instructions of the ladder program. Register files, renames and formats go as requests
// through the file-request mailbox and are polled in later scans; copies and deletes run in
// detached worker threads that start the system's copy and remove programs, so the scan never
// waits for the medium.
#include "ladder/file.h"

#include <dirent.h>
#include <fnmatch.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board/board_proc.h"
#include "core/cfmgr.h"
#include "core/fx_api.h"
#include "core/hdisk_cf.h"
#include "core/threads.h"
#include "ladder/logic_internal.h"

RmBlockData RmBlockDataCopy {};
RmBlockData RmBlockDataDelete {};
std::atomic<int32_t> CopyRet {0};
std::atomic<int32_t> DeleteRet {0};
unsigned long RmCopyOpsThreadId = 0;
unsigned long RmDeleteOpsThreadId = 0;

namespace {

constexpr uint16_t OP_CSV = 248, OP_COPY = 249, OP_READ = 250, OP_WRITE = 251, OP_RENAME = 252, OP_DELETE = 253,
                   OP_FORMAT = 254;
constexpr uint16_t CSV_WRITE_SUBTYPE = 77;
constexpr uint32_t NAME_INLINE_MAX = 1024;  // a name length from here on is a register reference
constexpr uint32_t CSV_FIXED_WORDS = 22;    // the CSV read record up to its column table
constexpr uint32_t CSV_WRITE_FIXED_WORDS = 20;
constexpr uint32_t NAME_MAX_CHARS = 512;
constexpr uint32_t DATA_MAX_BYTES = 8192;  // the mailbox's data area
// Highest bit reference + 1 a transfer may touch: the end of the ESR window.
constexpr uint64_t REF_TRANSFER_END = 0x10031000;

constexpr int16_t ST_DONE = 0, ST_PENDING = -2, ST_BUSY = -3, ST_DISABLED = -4, ST_NOT_MOUNTED = 2, ST_FAILED = 5,
                  ST_NOT_FOUND = 66, ST_BAD_NAME = 86, ST_READ_ONLY = 92, ST_FILE_BUSY = 94;
constexpr uint8_t DRIVE_A_BIT = 4, DRIVE_B_BIT = 2;
constexpr int WORKER_NICENESS = 10;

// ---- channels -----------------------------------------------------------------------------------

constexpr int CHANNELS = 2;
// The owner of each channel: the word index of its record's opcode + 1, 0 none.
uint32_t file_owner[CHANNELS] = {};

// What a request keeps between its post and its answer; the mailbox works on handles of these.
struct ChannelData {
    CfFileRequest request;
    int32_t count_out;
    uint8_t bool_buf[2];  // a single bit travels here (the mailbox moves whole words of bits)
    LogicBit bit;         // where a one-bit read lands
    char names[2][NAME_MAX_CHARS + 1];
    uint32_t name_handles[2];
    uint8_t csv_record[65536];  // a CSV instruction's record: column table and item names
};
ChannelData channel_data[CHANNELS];

uint32_t Handle(const void* p, uint32_t size) { return CF_Area(p, size); }
uint32_t ImageHandle(uint32_t byte) { return Handle(plc_reg, PLC_REG_SIZE) + byte; }

// ---- record fields ------------------------------------------------------------------------------

// Status block at a 32-bit reference; words = how many of its words the instruction uses.
bool Status(uint32_t ref, uint32_t words, uint32_t& word) { return Ref_Word(Ref_MapWindow(ref), words, word); }

// A name of an instruction: the text, and whether it came from a string register (N = 0).
struct Name {
    char text[NAME_MAX_CHARS + 1];
    bool from_string_register;
    bool ended;  // a NUL ends it within 512 characters
};

// Up to 512 bytes of text from the image at byte on, ended by a NUL or the image.
void TextFromImage(Name& n, uint32_t byte, uint32_t limit)
{
    uint32_t i = 0;
    for (; i < limit && i < NAME_MAX_CHARS && byte + i < PLC_REG_SIZE; ++i) {
        n.text[i] = static_cast<char>(plc_reg[byte + i]);
        if (n.text[i] == 0) {
            n.ended = true;
            return;
        }
    }
    n.text[i] = 0;
    n.ended = i < NAME_MAX_CHARS;
}

// A name field: N = 0 a string-register reference follows (its high byte the length, the text
// from the next register on), N < 1024 N words of inline text, else N is itself the reference of
// a register holding the text. A reference outside the image gives an empty name that is not
// ended, which every instruction refuses.
bool ReadName(Name& n)
{
    n = {};
    uint32_t field;
    if (!Opd_Imm32(field))
        return false;
    if (field == 0) {
        uint32_t ref, byte;
        if (!Opd_Imm32(ref))
            return false;
        n.from_string_register = true;
        if (Ref_Byte(Ref_MapWindow(ref), 2, byte))
            TextFromImage(n, byte + 2, plc_reg[byte + 1]);
        n.ended = true;  // the length ends it
        return true;
    }
    if (field >= NAME_INLINE_MAX) {
        uint32_t byte;
        if (Ref_Byte(Ref_MapWindow(field), 1, byte))
            TextFromImage(n, byte, NAME_MAX_CHARS);
        return true;
    }
    uint32_t i = 0;
    for (uint32_t w = 0; w < field; ++w) {
        uint16_t v;
        if (!Prog_Next(v))
            return false;
        for (const char c : {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)})
            if (!n.ended && i < NAME_MAX_CHARS) {
                n.text[i++] = c;
                n.ended = c == 0;
            }
    }
    n.text[i] = 0;
    n.ended = n.ended || i < NAME_MAX_CHARS;
    return true;
}

// A 16-bit register named by a reference; false outside the image.
bool WordAt(uint32_t ref, uint32_t& value)
{
    uint32_t w;
    if (!Ref_Word(Ref_MapWindow(ref), 1, w))
        return false;
    value = Reg_Word(w);
    return true;
}

// The range check of a transfer: the bits it touches from its first byte on.
bool TransferFits(uint64_t ref, uint64_t bytes, bool into_registers)
{
    if (bytes > DATA_MAX_BYTES)
        return false;
    const uint64_t first = ref & ~uint64_t {7};
    const uint64_t last = first + 7 + (bytes ? bytes - 1 : 0) * 8;
    if (!into_registers)
        return last < REF_TRANSFER_END;
    // Into registers: of the bit areas only the I/O ones (not S or K), of the words below the
    // system registers only the analog I/O ones.
    if (first < 0x800)
        return last < 0x600;
    if (first < 0x2000)
        return last < 0xC00;
    return last < REF_TRANSFER_END;
}

// ---- common cycle of the mailbox instructions ---------------------------------------------------

struct Cycle {
    uint32_t owner_id;  // word index of the opcode + 1
    uint32_t channel;
    uint32_t status;  // word index of the status block
    bool count;       // the instruction keeps a count word after its status
    bool poll_always;
};

bool OwnedBy(const Cycle& c) { return file_owner[c.channel] == c.owner_id; }

void Put(const Cycle& c, int status, int32_t count, bool write_count)
{
    Reg_SetWord(c.status, static_cast<uint16_t>(static_cast<int16_t>(status)));
    if (c.count && write_count)
        Reg_SetWord(c.status + 1, static_cast<uint16_t>(count));
}

// post(): the post's result (86 when the request does not pass its checks); poll(count): the
// poll's result and the element count of the finished transfer.
template <typename Post, typename Poll>
int RunCycle(const Cycle& c, uint8_t enable, Post post, Poll poll)
{
    if (!enable) {
        if (OwnedBy(c))
            file_owner[c.channel] = 0;
        Put(c, ST_DISABLED, 0, true);
    } else if (file_owner[c.channel] == 0) {
        const int r = post();
        Put(c, r, 0, true);
        if (r == ST_PENDING)
            file_owner[c.channel] = c.owner_id;
    } else if (OwnedBy(c)) {
        if (c.poll_always || static_cast<int16_t>(Reg_Word(c.status)) == ST_PENDING) {
            int32_t count = 0;
            const int r = poll(count);
            Put(c, r, count, r != ST_PENDING);
        }
    } else {
        Put(c, ST_BUSY, 0, true);
    }
    return static_cast<int16_t>(Reg_Word(c.status)) == ST_DONE ? 1 : 0;
}

// The names of a request into the channel's buffers, as handles the mailbox reads.
bool PutNames(ChannelData& d, const Name* names, int count)
{
    for (int i = 0; i < count; ++i) {
        if (!names[i].ended)
            return false;
        std::memcpy(d.names[i], names[i].text, sizeof d.names[i]);
        d.name_handles[i] = Handle(d.names[i], sizeof d.names[i]);
    }
    return true;
}

// Read (250) and write (251).
int ReadWrite(uint16_t op, const Cycle& c, uint8_t enable, uint8_t mode, uint8_t options, uint32_t data_field,
              uint16_t type_word, uint32_t start_field, uint32_t count_field, const Name& name)
{
    ChannelData& d = channel_data[c.channel];
    const bool read = op == OP_READ;
    auto post = [&]() -> int {
        const uint32_t type = type_word & 0x7FFF;
        uint32_t count = count_field, start = start_field;
        if ((options & 0x20) && !WordAt(count_field, count))
            return ST_BAD_NAME;
        if (options & 0x40) {
            uint32_t w;
            if (read) {
                if (!Ref_Word(Ref_MapWindow(start_field), 2, w))
                    return ST_BAD_NAME;
                start = Img_Dword(w);
            } else if (!WordAt(start_field, start)) {
                return ST_BAD_NAME;
            }
        }
        uint64_t ref = Ref_MapWindow(data_field);
        if (options & 0x80) {
            uint32_t w;
            if (!Ref_Word(ref, 2, w))
                return ST_BAD_NAME;
            ref = REF_ORDINARY_FIRST + 8 * uint64_t {Img_Dword(w)};
        }
        if (type > 8 || ref < REF_ORDINARY_FIRST)
            return ST_BAD_NAME;
        const uint64_t bytes = uint64_t {count} * CF_TypeWidth[type] / 8;
        if (!TransferFits(ref, bytes, read) || !PutNames(d, &name, 1))
            return ST_BAD_NAME;
        CfFileRequest& r = d.request;
        r = {};
        r.name = d.name_handles[0];
        r.type = type;
        r.count = count;
        r.count_out = Handle(&d.count_out, sizeof d.count_out);
        d.count_out = 0;
        const uint64_t byte = options & 0x80 ? (ref - REF_ORDINARY_FIRST) / 8 : (ref - REF_ORDINARY_FIRST) / 16 * 2;
        if (type == 2) {
            if (!Ref_Bit(static_cast<uint32_t>(ref), d.bit))
                return ST_BAD_NAME;
            d.bool_buf[0] = Bit_Get(d.bit) ? 1 : 0;
            d.bool_buf[1] = 0;
            r.data = Handle(d.bool_buf, sizeof d.bool_buf);
        } else {
            if (!Img_Bytes(static_cast<uint32_t>(std::min<uint64_t>(byte, PLC_REG_SIZE)), static_cast<uint32_t>(bytes)))
                return ST_BAD_NAME;
            r.data = ImageHandle(static_cast<uint32_t>(byte));
        }
        if (read) {
            r.format = mode;
            r.selector = static_cast<int32_t>(start);
            return CF_DpramReadFile(static_cast<uint8_t>(c.channel), &r);
        }
        r.format = options & 0x0F;
        r.mode = mode;
        r.selector = static_cast<int32_t>(start);
        r.w8 = options & 0x10 ? 1 : 0;
        return CF_DpramWriteFile(static_cast<uint8_t>(c.channel), &r);
    };
    auto poll = [&](int32_t& count) {
        const uint8_t flags = static_cast<uint8_t>(c.channel | CF_POLL);
        const int r = read ? CF_DpramReadFile(flags, &d.request) : CF_DpramWriteFile(flags, &d.request);
        count = d.count_out;
        if (r != ST_PENDING && read && d.request.type == 2 && d.count_out == 1)
            Bit_Put(d.bit, d.bool_buf[0] & 1);
        return r;
    };
    return RunCycle(c, enable, post, poll);
}

// CSV read and write (248): the record copied whole, so the column table and the item names
// stay what they were for the whole request.
struct CsvRecord {
    uint16_t subtype;
    uint32_t channel;
    uint16_t mode;
    uint16_t w6, w7;
    uint32_t data_ref;
    uint32_t status_ref;
    uint32_t restart_ref;
    uint32_t columns;
    uint32_t name_value;
    uint32_t name_offset;
    uint16_t length;  // bytes
    uint16_t data_bytes;
    uint16_t first_row;
};

// The CSV name: below 1024 inline text at a byte offset of the record, else a register holding it.
bool CsvName(const CsvRecord& k, const uint8_t* record, Name& n)
{
    n = {};
    if (k.name_value >= NAME_INLINE_MAX) {
        uint32_t byte;
        if (Ref_Byte(Ref_MapWindow(k.name_value), 1, byte))
            TextFromImage(n, byte, NAME_MAX_CHARS);
        return n.ended;
    }
    uint32_t i = 0;
    for (uint32_t at = k.name_offset; at < k.length && i < NAME_MAX_CHARS; ++at, ++i) {
        n.text[i] = static_cast<char>(record[at]);
        if (!n.text[i])
            return n.ended = true;
    }
    return false;
}

int Csv(const CsvRecord& k, const uint8_t* record, uint32_t at, uint8_t enable)
{
    const bool write = k.subtype == CSV_WRITE_SUBTYPE;
    uint32_t status;
    if (!Status(k.status_ref, write ? 2 : 3, status))
        return FILE_BROKEN;
    const Cycle c {at + 1, k.channel, status, true, false};
    if (c.channel >= CHANNELS) {
        Put(c, ST_BAD_NAME, 0, true);
        return 0;
    }
    if (!write) {
        LogicBit restart {};
        const bool has_restart = Ref_Bit(Ref_MapWindow(k.restart_ref), restart);
        if ((has_restart && Bit_Get(restart)) || S_Get(1)) {
            if (has_restart)
                Bit_Put(restart, false);
            Reg_SetWord(status + 2, k.first_row ? 1 : 0);
        }
    }
    ChannelData& d = channel_data[c.channel];
    auto post = [&]() -> int {
        uint32_t elements = 0;
        const uint32_t table = write ? 2 * CSV_WRITE_FIXED_WORDS : 2 * CSV_FIXED_WORDS;
        const uint32_t entry = write ? 8 : 4;
        if (!write) {
            // Every attempt takes its row, also one that is then refused.
            const uint32_t row = Reg_Word(status + 2);
            Reg_SetWord(status + 2, static_cast<uint16_t>(row + 1));
            if (uint64_t {table} + uint64_t {k.columns} * entry > k.length)
                return ST_BAD_NAME;
            for (uint32_t i = 0; i < k.columns; ++i) {
                const uint8_t* e = record + table + 4 * i;
                elements += e[1] ? GetLe16(e + 2) : 1;
            }
            d.request = {};
            d.request.selector = static_cast<int32_t>(row * elements);
        } else {
            d.request = {};
            d.request.selector = 0;
        }
        Name name;
        const uint64_t ref = Ref_MapWindow(k.data_ref);
        if (!CsvName(k, record, name) || ref < REF_ORDINARY_FIRST || !TransferFits(ref, k.data_bytes, !write) ||
            !Img_Bytes(static_cast<uint32_t>(std::min<uint64_t>((ref - REF_ORDINARY_FIRST) / 16 * 2, PLC_REG_SIZE)),
                       k.data_bytes) ||
            !PutNames(d, &name, 1))
            return ST_BAD_NAME;
        std::memcpy(d.csv_record, record, k.length);
        std::memset(d.csv_record + k.length, 0, sizeof d.csv_record - k.length);
        const uint32_t copy = Handle(d.csv_record, sizeof d.csv_record);
        CfFileRequest& r = d.request;
        r.name = d.name_handles[0];
        r.data = ImageHandle(static_cast<uint32_t>((ref - REF_ORDINARY_FIRST) / 16 * 2));
        r.type = 0;
        r.count_out = Handle(&d.count_out, sizeof d.count_out);
        d.count_out = 0;
        if (!write) {
            r.format = k.mode;
            r.count = elements;
            r.w8 = k.subtype | static_cast<uint32_t>(k.data_bytes) << 16;
            r.w9 = copy + table;
            return CF_DpramReadFile(static_cast<uint8_t>(c.channel), &r);
        }
        r.mode = k.mode;
        r.format = k.w6;
        r.count = k.columns;
        r.w8 = 1;
        r.w9 = CSV_WRITE_SUBTYPE | static_cast<uint32_t>(k.w7) << 16;
        r.w10 = (k.columns & 0xFFFF) | static_cast<uint32_t>(k.data_bytes) << 16;
        r.names = copy;
        r.items = copy + table;
        return CF_DpramWriteFile(static_cast<uint8_t>(c.channel), &r);
    };
    auto poll = [&](int32_t& count) {
        const uint8_t flags = static_cast<uint8_t>(c.channel | CF_POLL);
        const int r = write ? CF_DpramWriteFile(flags, &d.request) : CF_DpramReadFile(flags, &d.request);
        count = d.count_out;
        return r;
    };
    return RunCycle(c, enable, post, poll);
}

// ---- copy and delete workers --------------------------------------------------------------------

struct Worker {
    Worker(RmBlockData& r, std::atomic<int32_t>& result, unsigned long& id) : record(r), ret(result), tid(id) {}
    RmBlockData& record;
    std::atomic<int32_t>& ret;
    unsigned long& tid;
    std::atomic<bool> running {false};  // its thread has not ended yet
    BoardChild child;
};
Worker copy_worker {RmBlockDataCopy, CopyRet, RmCopyOpsThreadId};
Worker delete_worker {RmBlockDataDelete, DeleteRet, RmDeleteOpsThreadId};

uint8_t Busy(const RmBlockData& r) { return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(r.busy)).load(); }
void SetBusy(RmBlockData& r, uint8_t mask) { std::atomic_ref<uint8_t>(r.busy).store(mask); }

void ClearRecord(RmBlockData& r)
{
    SetBusy(r, 0);
    r.operation = 0;
    std::memset(r.source, 0, sizeof r.source);
    std::memset(r.destination, 0, sizeof r.destination);
    r.pattern = 0;
    r.drive = 0;
}

// Ends the worker's own program (never another process) and forgets the worker.
void Abort(Worker& w)
{
    if (w.tid) {
        Board_EndChild(w.child);
        w.tid = 0;
    }
    w.ret.store(ST_DISABLED);
    ClearRecord(w.record);
}

struct Job {
    Worker* worker;
    RmBlockData record;
};

std::string DirectoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The paths (of this machine) a worker acts on: the path itself, or every entry of its directory
// that its last component (a pattern with case classes) matches.
std::vector<std::string> Sources(const RmBlockData& r)
{
    const std::string path = r.source;
    if (!r.pattern)
        return {Board_MediumPath(path)};
    const std::string dir = DirectoryOf(path);
    const std::string pattern = path.substr(dir.size());
    const std::string host = Board_MediumPath(dir);
    std::vector<std::string> found;
    if (DIR* d = opendir(host.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..") &&
                fnmatch(pattern.c_str(), e->d_name, FNM_NOESCAPE) == 0)
                found.push_back(host + (host.empty() || host.back() == '/' ? "" : "/") + e->d_name);
        closedir(d);
    }
    std::sort(found.begin(), found.end());
    return found;
}

bool RunUtility(std::vector<std::string> args, const std::vector<std::string>& paths, BoardChild& child)
{
    args.insert(args.end(), paths.begin(), paths.end());
    std::vector<const char*> argv;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return Board_RunProgram(argv.data(), WORKER_NICENESS, child) == 0;
}

bool RunCopy(const RmBlockData& r, BoardChild& child)
{
    const std::string destination = r.destination;
    const bool into_directory = r.pattern || (!destination.empty() && destination.back() == '/');
    std::error_code ec;
    std::filesystem::create_directories(Board_MediumPath(into_directory ? destination : DirectoryOf(destination)), ec);
    std::vector<std::string> paths = Sources(r);
    if (paths.empty())
        return false;
    paths.push_back(Board_MediumPath(destination));
    return RunUtility({"cp", "-r", "--"}, paths, child);
}

bool RunDelete(const RmBlockData& r, BoardChild& child)
{
    const std::vector<std::string> paths = Sources(r);
    return !paths.empty() && RunUtility({"rm", "-r", "-f", "--"}, paths, child);
}

}  // namespace

void* RMBlockThreadFunc(void* arg)
{
    const std::unique_ptr<Job> job(static_cast<Job*>(arg));
    Worker& w = *job->worker;
    const bool ok = job->record.operation == OP_COPY ? RunCopy(job->record, w.child) : RunDelete(job->record, w.child);
    // An abort (-4) since the start stays: only the running state takes the result.
    int32_t running = ST_PENDING;
    w.ret.compare_exchange_strong(running, ok ? ST_DONE : ST_FAILED);
    SetBusy(w.record, 0);
    w.running.store(false);
    return nullptr;
}

namespace {

bool StartWorker(Worker& w)
{
    {
        std::lock_guard<std::mutex> hold(w.child.lock);
        w.child.pid = 0;
        w.child.ended = false;
    }
    auto* job = new Job {&w, w.record};
    pthread_t id;
    w.running.store(true);
    const int e = CreateThreadNoAlarm(&id, RMBlockThreadFunc, job);
    if (e != 0) {
        w.running.store(false);
        delete job;
        return false;
    }
    w.tid = static_cast<unsigned long>(id) ? static_cast<unsigned long>(id) : 1;
    return true;
}

int16_t ErrnoStatus(int e)
{
    switch (e) {
    case ENOENT:
    case EACCES:
    case ENOTDIR: return ST_NOT_FOUND;
    case EINVAL:
    case ENAMETOOLONG:
    case ELOOP: return ST_BAD_NAME;
    case EROFS: return ST_READ_ONLY;
    case EBUSY:
    case ETXTBSY: return ST_FILE_BUSY;
    default: return ST_PENDING;
    }
}

bool HasDrive(const char* name, char letter)
{
    for (const char* p = name; p[0] && p[1]; ++p)
        if ((p[0] == letter || p[0] == letter + 32) && p[1] == ':')
            return true;
    return false;
}

// A name as a path of the drive: "\" as "/", ended at the first NUL or blank, its date codes
// expanded, upper case, below the drive's mount point. A name that climbs out of the drive with
// ".." is refused like any invalid name.
int16_t DrivePath(const char* name, bool drive_b, char (&path)[NAME_MAX_CHARS], bool& pattern)
{
    char text[NAME_MAX_CHARS + 1];
    uint32_t i = 0;
    for (; i < NAME_MAX_CHARS && name[i] && name[i] != ' '; ++i) {
        text[i] = name[i] == '\\' ? '/' : name[i];
        pattern = pattern || text[i] == '*' || text[i] == '?';
    }
    if (i == NAME_MAX_CHARS)
        return ST_BAD_NAME;
    text[i] = 0;
    ConvertMeta(text, sizeof text);
    for (char* p = text; *p; ++p)
        if (*p >= 'a' && *p <= 'z')
            *p = static_cast<char>(*p - 32);
    const char* rest = text;
    if (HasDrive(text, 'A') || HasDrive(text, 'B'))
        rest = std::strlen(text) >= 3 ? text + 3 : "";
    else if (*rest == '/')
        ++rest;
    const std::string full = std::string(drive_b ? "/mnt/USB1/" : "/mnt/USB0/") + rest;
    if (full.size() >= sizeof path)
        return ST_BAD_NAME;
    for (size_t at = 0; at <= full.size();) {
        size_t end = full.find('/', at);
        if (end == std::string::npos)
            end = full.size();
        if (full.compare(at, end - at, "..") == 0)
            return ST_BAD_NAME;
        at = end + 1;
    }
    std::memcpy(path, full.c_str(), full.size() + 1);
    return ST_DONE;
}

bool DriveMounted(bool drive_b)
{
    const MntDriveEntry* e = drive_b ? MntDrivePtr2 : MntDrivePtr1;
    return e && e->mounted == 1;
}

bool DriveReadOnly(bool drive_b)
{
    const char* point = drive_b ? "/mnt/USB1" : "/mnt/USB0";
    struct statvfs st {};
    return Board_MediumReadOnly(point) || (Board_StatVfs(point, &st) == 0 && (st.f_flag & ST_RDONLY));
}

// The source (or delete) path checked before a worker starts: 0, or the status it ends with.
int16_t CheckSource(const char* path, bool pattern, bool copy)
{
    if (pattern) {
        const std::string dir = DirectoryOf(path);
        const std::string host = Board_MediumPath(dir);
        if (access(host.c_str(), F_OK) != 0)
            return ErrnoStatus(errno);
        if (isDirectoryEmpty(host.c_str()) || !AnyFilePresentWithSuchPattern(host.c_str(), path + dir.size()))
            return ST_NOT_FOUND;
        return ST_DONE;
    }
    const std::string host = Board_MediumPath(path);
    if (access(host.c_str(), copy ? R_OK : F_OK) != 0)
        return ErrnoStatus(errno);
    return ST_DONE;
}

// Copy (249) and delete (253) for an owner word and the owner's id: the status the
// instruction shows; *polled is set when the owner polled its running worker.
int16_t CopyDeleteStep(uint16_t op, uint32_t& owner, uint32_t owner_id, uint8_t enable, const Name* names,
                       bool* polled)
{
    const bool copy = op == OP_COPY;
    Worker& w = copy ? copy_worker : delete_worker;
    Worker& other = copy ? delete_worker : copy_worker;
    RmBlockData& r = w.record;
    auto result = [](int16_t status) { return status; };
    if (!enable) {
        if (owner == owner_id) {
            Abort(w);
            owner = 0;
        }
        return result(ST_DISABLED);
    }
    if (owner == owner_id) {
        if (polled)
            *polled = true;
        return result(static_cast<int16_t>(w.ret.load()));
    }
    if (owner != 0)
        return result(ST_BUSY);
    const int name_count = copy ? 2 : 1;
    for (int i = 0; i < name_count; ++i)
        if (names[i].from_string_register && names[i].text[0] == 0)
            return result(ST_NOT_FOUND);
    // One record per kind: a worker of another owner that still runs keeps it.
    if (w.running.load())
        return result(ST_BUSY);
    owner = owner_id;
    w.ret.store(ST_PENDING);
    auto fail = [&](int16_t status) {
        w.ret.store(status);
        SetBusy(r, 0);
        return result(status);
    };
    bool drive_b[2] = {};
    uint8_t mask = 0;
    for (int i = 0; i < name_count; ++i) {
        drive_b[i] = HasDrive(names[i].text, 'B');
        mask |= drive_b[i] ? DRIVE_B_BIT : DRIVE_A_BIT;
        SetBusy(r, mask);
        if (!DriveMounted(drive_b[i]))
            return fail(ST_NOT_MOUNTED);
    }
    if (mask & Busy(other.record))
        return fail(ST_BUSY);
    char source[NAME_MAX_CHARS], destination[NAME_MAX_CHARS] = {};
    bool pattern = false;
    int16_t s = DrivePath(names[0].text, drive_b[0], source, pattern);
    if (s == ST_DONE && copy) {
        bool ignored = false;
        s = DrivePath(names[1].text, drive_b[1], destination, ignored);
    }
    if (s == ST_DONE && (copy ? DriveReadOnly(drive_b[1]) : DriveReadOnly(drive_b[0])))
        s = ST_READ_ONLY;
    if (s == ST_DONE)
        s = CheckSource(source, pattern, copy);
    if (s != ST_DONE)
        return fail(s);
    if (pattern && !CaseInsensitiveStringConversion(source, r.source, sizeof r.source))
        return fail(ST_BAD_NAME);
    if (!pattern)
        std::memcpy(r.source, source, sizeof r.source);
    std::memcpy(r.destination, destination, sizeof r.destination);
    r.pattern = pattern ? 1 : 0;
    r.operation = op;
    if (!StartWorker(w))
        return fail(ST_FAILED);
    return result(ST_PENDING);
}

int CopyDelete(uint16_t op, const Cycle& c, uint8_t enable, const Name* names)
{
    bool polled = false;
    const int16_t status = CopyDeleteStep(op, file_owner[c.channel], c.owner_id, enable, names, &polled);
    if (polled)
        Reg_SetWord(c.status + 1, 0);
    Reg_SetWord(c.status, static_cast<uint16_t>(status));
    return status == ST_DONE ? 1 : 0;
}

// ---- decoding -----------------------------------------------------------------------------------

int Access(uint16_t op, uint32_t at, uint8_t enable)
{
    uint16_t channel;
    uint32_t status_ref;
    auto cycle = [&](uint32_t words, bool count, bool poll_always, Cycle& c) {
        uint32_t status;
        if (!Status(status_ref, words, status))
            return false;
        c = {at + 1, channel, status, count, poll_always};
        return true;
    };
    auto bad_channel = [&](const Cycle& c) {
        if (c.channel < CHANNELS)
            return false;
        Put(c, ST_BAD_NAME, 0, true);
        return true;
    };
    Cycle c;
    switch (op) {
    case OP_READ:
    case OP_WRITE: {
        uint16_t mode_options, type;
        uint32_t data, start, count;
        Name name;
        if (!Prog_Next(channel) || !Prog_Next(mode_options) || !Opd_Imm32(data) || !Prog_Next(type) ||
            !Opd_Imm32(start) || !Opd_Imm32(count) || !Opd_Imm32(status_ref) || !ReadName(name))
            return FILE_BROKEN;
        if (!cycle(2, true, false, c))
            return FILE_BROKEN;
        if (bad_channel(c))
            return 0;
        return ReadWrite(op, c, enable, static_cast<uint8_t>(mode_options), static_cast<uint8_t>(mode_options >> 8),
                         data, type, start, count, name);
    }
    case OP_RENAME: {
        Name names[2];
        if (!Prog_Next(channel) || !Opd_Imm32(status_ref) || !ReadName(names[0]) || !ReadName(names[1]) ||
            !cycle(1, false, false, c))
            return FILE_BROKEN;
        if (bad_channel(c))
            return 0;
        ChannelData& d = channel_data[c.channel];
        return RunCycle(
            c, enable,
            [&]() -> int {
                return PutNames(d, names, 2) ? CF_DpramRenameFile(static_cast<uint8_t>(c.channel), d.name_handles)
                                             : ST_BAD_NAME;
            },
            [&](int32_t&) { return CF_DpramRenameFile(static_cast<uint8_t>(c.channel | CF_POLL), d.name_handles); });
    }
    case OP_FORMAT:
        if (!Prog_Next(channel) || !Opd_Imm32(status_ref) || !cycle(1, false, true, c))
            return FILE_BROKEN;
        if (bad_channel(c))
            return 0;
        return RunCycle(
            c, enable, [&] { return CF_DpramFormatCard(static_cast<uint8_t>(c.channel)); },
            [&](int32_t&) { return CF_DpramFormatCard(static_cast<uint8_t>(c.channel | CF_POLL)); });
    case OP_COPY:
    case OP_DELETE: {
        Name names[2] = {};
        if (!Prog_Next(channel) || !Opd_Imm32(status_ref))
            return FILE_BROKEN;
        if (op == OP_COPY && (!Prog_Skip(2) || !ReadName(names[0]) || !ReadName(names[1])))
            return FILE_BROKEN;
        if (op == OP_DELETE && !ReadName(names[0]))
            return FILE_BROKEN;
        if (!cycle(2, true, false, c))
            return FILE_BROKEN;
        if (bad_channel(c))
            return 0;
        return CopyDelete(op, c, enable, names);
    }
    case OP_CSV: {
        CsvRecord k {};
        if (!Prog_Next(k.subtype))
            return FILE_BROKEN;
        const bool write = k.subtype == CSV_WRITE_SUBTYPE;
        uint16_t channel16, mode;
        if (!Prog_Skip(2) || !Prog_Next(channel16) || !Prog_Next(mode))
            return FILE_BROKEN;
        k.channel = channel16;
        k.mode = mode;
        if (write) {
            if (!Prog_Next(k.w6) || !Prog_Next(k.w7) || !Opd_Imm32(k.data_ref) || !Opd_Imm32(k.status_ref))
                return FILE_BROKEN;
        } else if (!Opd_Imm32(k.data_ref) || !Opd_Imm32(k.status_ref) || !Opd_Imm32(k.restart_ref)) {
            return FILE_BROKEN;
        }
        if (!Opd_Imm32(k.columns) || !Opd_Imm32(k.name_value) || !Opd_Imm32(k.name_offset) || !Prog_Next(k.length) ||
            !Prog_Next(k.data_bytes))
            return FILE_BROKEN;
        if (!write && !Prog_Next(k.first_row))
            return FILE_BROKEN;
        // The record length places the next instruction; it must cover the fixed part read.
        const uint32_t words = k.length / 2u;
        if (k.length % 2 || words < (write ? CSV_WRITE_FIXED_WORDS : CSV_FIXED_WORDS))
            return FILE_BROKEN;
        logic_ip = at;
        if (!Prog_Skip(words))
            return FILE_BROKEN;
        return Csv(k, logic_program + 2 * static_cast<size_t>(at), at, enable);
    }
    default:
        return FILE_BROKEN;
    }
}

}  // namespace

int File_CopyDeleteNamed(uint16_t op, const char* source, const char* destination, uint8_t enable, uint32_t& owner,
                         uint32_t owner_id)
{
    if (op != OP_COPY && op != OP_DELETE)
        return ST_BAD_NAME;
    Name names[2] = {};
    const char* texts[2] = {source, destination};
    for (int i = 0; i < 2; ++i) {
        const char* t = texts[i] ? texts[i] : "";
        const size_t n = strnlen(t, NAME_MAX_CHARS + 1);
        // An empty name is refused as not found, like an empty string register.
        names[i].from_string_register = true;
        names[i].ended = n <= NAME_MAX_CHARS;
        std::memcpy(names[i].text, t, std::min<size_t>(n, NAME_MAX_CHARS));
    }
    if (enable && owner != owner_id && (!names[0].ended || !names[1].ended))
        return ST_BAD_NAME;
    return CopyDeleteStep(op, owner, owner_id, enable, names, nullptr);
}

void FILE_StopWorkers()
{
    Abort(copy_worker);
    Abort(delete_worker);
}

bool FILE_FormatWorkerRecorded() { return false; }

void File_PowerUp()
{
    // Power-up ends every program of the board; the worker threads are gone before the records
    // they would write their results into start afresh.
    for (Worker* w : {&copy_worker, &delete_worker}) {
        Board_EndChild(w->child);
        while (w->running.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        w->tid = 0;
        w->ret.store(0);
        ClearRecord(w->record);
    }
    for (uint32_t& owner : file_owner)
        owner = 0;
    std::memset(channel_data, 0, sizeof channel_data);
}

void File_Init()
{
    for (uint32_t& owner : file_owner)
        owner = 0;
}

int File_Access(uint32_t* ip, uint8_t enable)
{
    logic_ip = *ip;
    uint16_t op;
    if (!Prog_Next(op))
        return FILE_BROKEN;
    const int r = Access(op, *ip, enable);
    if (r != FILE_BROKEN)
        *ip = logic_ip;
    return r;
}

// ---- name matching ------------------------------------------------------------------------------

int TestForMatchingFilename(const char* pattern, const char* name)
{
    // "*" any run of characters (none too), "?" exactly one; the last "*" seen takes one more
    // character whenever what follows it fails, so no pattern costs more than its length times
    // the name's.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name) {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == '?' || (*pattern && *pattern == *name)) {
            ++pattern;
            ++name;
        } else if (star) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return 0;
        }
    }
    while (*pattern == '*')
        ++pattern;
    return *pattern == 0;
}

int AnyFilePresentWithSuchPattern(const char* directory, const char* pattern)
{
    DIR* d = opendir(directory);
    if (!d)
        return 0;
    int found = 0;
    while (const dirent* e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
            continue;
        char upper[NAME_MAX_CHARS + 1];
        std::snprintf(upper, sizeof upper, "%s", e->d_name);
        for (char* p = upper; *p; ++p)
            if (*p >= 'a' && *p <= 'z')
                *p = static_cast<char>(*p - 32);
        if (TestForMatchingFilename(pattern, upper)) {
            found = 1;
            break;
        }
    }
    closedir(d);
    return found;
}

int isDirectoryEmpty(const char* directory)
{
    DIR* d = opendir(directory);
    if (!d)
        return 1;
    int entries = 0;
    while (entries < 3 && readdir(d))
        ++entries;
    closedir(d);
    return entries < 3;
}

bool CaseInsensitiveStringConversion(const char* path, char* out, size_t size)
{
    const char* last = std::strrchr(path, '/');
    const size_t head = last ? static_cast<size_t>(last - path) + 1 : 0;
    std::string s(path, head);
    for (const char* p = path + head; *p; ++p) {
        const char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            s += std::string("[") + static_cast<char>(c | 0x20) + static_cast<char>(c & ~0x20) + "]";
        else if (c == '[' || c == ']')
            s += std::string("[") + c + "]";  // a bracket of the name is itself, not a class
        else
            s += c;
    }
    if (s.size() >= size)
        return false;
    std::memcpy(out, s.c_str(), s.size() + 1);
    return true;
}
