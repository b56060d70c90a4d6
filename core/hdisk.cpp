#include "core/hdisk.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <span>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "board/board.h"
#include "core/cfmgr.h"
#include "core/command.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "core/rtc.h"
#include "core/settings_files.h"
#include "core/system.h"
#include "core/util.h"
#include "iec/vm/t5vm.h"
#include "ladder/logic.h"
#include "board/rtos/nx_api.h"

NvBlock<4u << 20> ladder_bl;
NvBlock<4u << 20> ladder_olp;
NvBlock<1040384> io_config_bl;
NvBlock<4096> net_config_bl;
NvBlock<4u << 20> promgr_table_bl;
NvBlock<128u << 10> sms_table_bl;
NvBlock<128u << 10> datalog_table;
NvBlock<64u << 10> flash_parm_tbl;
NvBlock<8u << 20> mqtt_tbl;
RegisterBackupStore reg_backup;

uint8_t ValtrixRuntime = 0;
uint32_t NV_EditorFeatures = 0;
uint8_t fwload_set_def = 0;
uint8_t J1939_init_start = 0;
uint8_t BoardID = 0;

namespace {

constexpr char kMarker[] = "Saved autoreg.dta";  // 17 bytes, no NUL on disk
constexpr uint32_t kSecurityMax = 80;
constexpr char kTempTag[] = ".tmp-";  // replacement files in the making
constexpr char kSpareTag[] = ".spare";  // the content a save replaced, for the next to write over

std::string CfgPath(const char* name) { return Board_Path(std::string("/mnt/cfg/") + name); }

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Failure bits survive the reset in the clock's persistent register; without a mapping they
// have nowhere to go.
volatile uint32_t& Persist(uint32_t phys)
{
    static volatile uint32_t none = 0;
    return GPIOPtr ? HwReg(phys) : none;
}

void PersistOr(uint32_t phys, uint32_t bits) { Persist(phys) = Persist(phys) | bits; }

// From the file position, or from offset at when it is not negative.
bool WriteAll(int fd, const void* data, size_t size, off_t at = -1)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = at < 0 ? write(fd, p, size) : pwrite(fd, p, size, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        if (at >= 0)
            at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

void PersistFailure(uint32_t bits) { PersistOr(RTC_PERSIST3, bits); }

namespace {

std::string DirOf(const std::string& path)
{
    const std::string dir = path.substr(0, path.find_last_of('/') + 1);
    return dir.empty() ? "." : dir;
}

// A directory that cannot be opened has nothing to sync that a rename into it did not already.
bool SyncDir(const std::string& dir)
{
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return true;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// A whole new content of one file, written but not yet in place.
struct Staged {
    int fd = -1;
    std::string tmp;     // its temporary name; empty while it has none
    bool spare = false;  // written over the file's spare, which holds no name to give back
};

void Discard(Staged& s)
{
    const int err = errno;
    if (s.fd >= 0)
        close(s.fd);
    if (!s.tmp.empty())
        unlink(s.tmp.c_str());
    s = {};
    errno = err;
}

std::string SpareOf(const std::string& path) { return path + kSpareTag; }

// Writes a new content into a file of its own in path's directory, a temporary file beside path.
// A content staged together with others goes into an unnamed file where the file system has them,
// so that a cut while several are staged leaves no more behind than a lone replacement would, and
// its writing back to the medium starts at once, so that the contents reach it together and the
// sync of each finds the others' on the way.
bool Stage(const std::string& path, std::span<const Chunk> chunks, mode_t mode, bool together, Staged& s)
{
    s = {};
    if (together)
        s.fd = open(DirOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (s.fd < 0) {
        s.tmp = path + kTempTag + "XXXXXX";
        s.fd = mkostemp(s.tmp.data(), O_CLOEXEC);
        if (s.fd < 0) {
            s.tmp.clear();
            return false;
        }
    }
    bool ok = fchmod(s.fd, mode) == 0;
    for (const Chunk& c : chunks)
        ok = ok && WriteAll(s.fd, c.data, c.size);
    if (!ok)
        Discard(s);
    else if (together)
        sync_file_range(s.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    return ok;
}

// Writes a new content over the spare kept beside path (the content the last save replaced), in
// place, when the spare is of the new size: no block is allocated and no size changes, so its data
// reach the medium without a journal commit of their own. false when there is no such spare; a
// spare a failed write left damaged is never put in place and is replaced by the next save.
bool StageOverSpare(const std::string& path, std::span<const Chunk> chunks, mode_t mode, Staged& s)
{
    s = {};
    size_t size = 0;
    for (const Chunk& c : chunks)
        size += c.size;
    const int fd = open(SpareOf(path).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
              static_cast<uint64_t>(st.st_size) == size && ((st.st_mode & 07777) == mode || fchmod(fd, mode) == 0);
    off_t at = 0;
    for (const Chunk& c : chunks) {
        ok = ok && WriteAll(fd, c.data, c.size, at);
        at += static_cast<off_t>(c.size);
    }
    if (!ok) {
        close(fd);
        return false;
    }
    sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    s.fd = fd;
    s.spare = true;
    return true;
}

// Gives a staged content path's name, the old file replaced in one step. An unnamed file gets a
// temporary name first (a name cannot be given over an existing one), for as long as the rename.
// With keep_spare the replaced content is not freed but kept as path's spare, for the next save
// to write over in place.
bool Place(const std::string& path, Staged& s, bool keep_spare)
{
    static std::atomic<unsigned> serial {0};
    if (s.spare) {
        const std::string spare = SpareOf(path);
        const bool ok = close(s.fd) == 0 &&
                        (renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0 ||
                         rename(spare.c_str(), path.c_str()) == 0);
        s = {};
        return ok;
    }
    if (s.tmp.empty()) {
        const std::string tmp =
            path + kTempTag + std::to_string(getpid()) + "-" + std::to_string(++serial);
        const std::string self = "/proc/self/fd/" + std::to_string(s.fd);
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            Discard(s);
            return false;
        }
        s.tmp = tmp;
    }
    bool ok = close(s.fd) == 0;
    s.fd = -1;
    if (ok && keep_spare && renameat2(AT_FDCWD, s.tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
        // The temporary name now holds the old content; a cut before it is the spare leaves it to
        // the start-up's sweep.
        if (rename(s.tmp.c_str(), SpareOf(path).c_str()) != 0)
            unlink(s.tmp.c_str());
        s = {};
        return true;
    }
    ok = ok && rename(s.tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        Discard(s);
        return false;
    }
    s = {};
    return true;
}

}  // namespace

bool ReplaceFile(const std::string& path, std::initializer_list<Chunk> chunks, mode_t mode, bool sync)
{
    Staged s;
    if (!Stage(path, {chunks.begin(), chunks.size()}, mode, false, s))
        return false;
    if (sync && fsync(s.fd) != 0) {
        Discard(s);
        return false;
    }
    if (!Place(path, s, false))
        return false;
    return !sync || SyncDir(DirOf(path));
}

namespace {

// Set while staged contents are synced on threads of their own: a save that starts meanwhile (from
// a signal handler that interrupted one) syncs its own one after another.
std::atomic<bool> g_syncing_together {false};

// A content written over a spare needs only its data on the medium; a new file needs its blocks
// and size as well.
int SyncStaged(const Staged& s) { return s.spare ? fdatasync(s.fd) : fsync(s.fd); }

// Syncs every staged content; one whose sync fails is discarded. When a new file is among them the
// syncs run at the same time, all but one on threads of their own: a journalling file system then
// makes one commit for them all and flushes the medium's cache once, where syncs one after another
// each find the commit of the one before done and flush the cache again. Contents written over
// spares make no commit, and are synced one after another, cheaper than a thread each. Without
// threads they run one after another.
void SyncAll(std::span<Staged> staged)
{
    std::array<int, kReplaceFilesMax> result {};
    std::array<std::thread, kReplaceFilesMax> helpers;
    const bool new_file =
        std::any_of(staged.begin(), staged.end(), [](const Staged& s) { return s.fd >= 0 && !s.spare; });
    const bool together = new_file && !g_syncing_together.exchange(true);
    size_t own = staged.size();  // the one this thread syncs
    for (size_t i = 0; i < staged.size(); ++i) {
        if (staged[i].fd < 0)
            continue;
        if (own == staged.size()) {
            own = i;
            continue;
        }
        if (together) {
            try {
                helpers[i] = std::thread([&result, &s = staged[i], i] { result[i] = SyncStaged(s); });
                continue;
            } catch (const std::system_error&) {
            }
        }
        result[i] = SyncStaged(staged[i]);
    }
    if (own < staged.size())
        result[own] = SyncStaged(staged[own]);
    for (std::thread& t : helpers)
        if (t.joinable())
            t.join();
    if (together)
        g_syncing_together = false;
    for (size_t i = 0; i < staged.size(); ++i)
        if (staged[i].fd >= 0 && result[i] != 0)
            Discard(staged[i]);
}

// Puts every staged content on the medium in one flush: a sync of the whole volume writes them
// all back, commits the journal once (the blocks and sizes of new files with it) and flushes the
// medium's cache once, where a sync of each flushes the cache again for every file. Where that
// fails (a write error, or a kernel without it), each is synced as SyncAll does, so that only
// those whose data did not reach the medium are discarded.
void SyncVolume(std::span<Staged> staged)
{
    const auto first = std::find_if(staged.begin(), staged.end(), [](const Staged& s) { return s.fd >= 0; });
    if (first != staged.end() && syncfs(first->fd) != 0)
        SyncAll(staged);
}

}  // namespace

unsigned ReplaceFiles(std::span<const Replacement> files, mode_t mode)
{
    Staged staged[kReplaceFilesMax];
    const size_t n = std::min(files.size(), kReplaceFilesMax);
    for (size_t i = 0; i < n; ++i)
        if (!StageOverSpare(files[i].path, files[i].chunks, mode, staged[i]))
            Stage(files[i].path, files[i].chunks, mode, true, staged[i]);
    SyncVolume({staged, n});
    unsigned placed = 0;
    for (size_t i = 0; i < n; ++i)
        if (staged[i].fd >= 0 && Place(files[i].path, staged[i], true))
            placed |= 1u << i;
    // One directory: one sync puts every new name on the medium, in the order of the renames on a
    // journalling file system.
    if (placed && !SyncDir(DirOf(files[0].path)))
        return 0;
    return placed;
}

namespace {

bool WriteFileAtomic(const char* name, std::initializer_list<Chunk> chunks, bool sync)
{
    return ReplaceFile(CfgPath(name), chunks, 0600, sync);
}

// A replacement cut short by a power loss stays behind as a temporary file: clear them once at
// start-up, before anything is written.
void CleanTempFiles()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    DIR* dir = opendir(Board_Path("/mnt/cfg").c_str());
    if (!dir)
        return;
    while (dirent* e = readdir(dir))
        if (std::strstr(e->d_name, kTempTag))
            unlinkat(dirfd(dir), e->d_name, 0);
    closedir(dir);
}

// Reads up to size bytes of a stored file; the count read, or -1 when the file does not open.
long ReadFile(const char* name, void* dst, size_t size, size_t offset = 0)
{
    return Board_ReadFile(std::string("/mnt/cfg/") + name, dst, size, offset);
}

// Sequential reader of a file made of stored blocks.
class BlockReader {
public:
    explicit BlockReader(const char* name) : fd_(open(CfgPath(name).c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~BlockReader()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    size_t Read(void* dst, size_t size)
    {
        size_t got = 0;
        auto* p = static_cast<uint8_t*>(dst);
        while (got < size) {
            ssize_t n = read(fd_, p + got, size - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        return got;
    }
    size_t Skip(size_t size)
    {
        uint8_t scratch[256];
        size_t got = 0;
        while (got < size) {
            size_t n = Read(scratch, std::min(sizeof scratch, size - got));
            if (n == 0)
                break;
            got += n;
        }
        return got;
    }

    // {u32 check, u32 size, data}: complete when all 8 + size bytes were there. At most limit
    // bytes go into the block; a larger size is incomplete and leaves the block empty.
    template <uint32_t C>
    bool Block(NvBlock<C>& b, uint32_t limit)
    {
        uint8_t head[8];
        if (Read(head, 8) != 8) {
            b.size = 0;
            return false;
        }
        b.check = GetLe32(head);
        uint32_t size = GetLe32(head + 4);
        uint32_t take = std::min({size, limit, NvBlock<C>::capacity});
        size_t got = Read(b.data, take);
        b.size = size <= NvBlock<C>::capacity ? size : 0;
        return got == take && take == size;
    }

private:
    int fd_;
};

template <uint32_t C>
Chunk Head(const NvBlock<C>& b, uint8_t (&buf)[8])
{
    PutLe32(buf, b.check);
    PutLe32(buf + 4, b.size);
    return {buf, 8};
}

template <uint32_t C>
Chunk Data(const NvBlock<C>& b)
{
    return {b.data, std::min(b.size, NvBlock<C>::capacity)};
}

template <uint32_t C>
bool BlockValid(const NvBlock<C>& b, uint32_t max)
{
    // The accepted sizes of some tables reach past their capacity; the data must be all there.
    uint32_t limit = std::min(max, NvBlock<C>::capacity);
    return b.size >= 1 && b.size <= limit && crc16(b.data, b.size) == (b.check & 0xFFFF);
}

template <uint32_t C>
void SetBlock(NvBlock<C>& b, const void* data, uint32_t size, bool valid)
{
    std::memcpy(b.data, data, size);
    b.size = valid ? size : 0;
    b.check = valid ? crc16(b.data, size) : 0;
}

struct Mirror {
    uint32_t size_sr;  // 32-bit size register
    uint32_t crc_sr;
    bool inverted;
};

template <uint32_t C>
void SetMirror(const NvBlock<C>& b, Mirror m)
{
    uint32_t size = b.size;
    uint16_t crc = static_cast<uint16_t>(b.check);
    if (m.inverted) {
        size = ~size;
        crc = static_cast<uint16_t>(~crc);
    }
    SR_PutDword(m.size_sr, size);
    SR_Put(m.crc_sr, crc);
}

constexpr Mirror kProgramMirror {11, 23, false};
constexpr Mirror kIoMirror {17, 26, false};
constexpr Mirror kNetMirror {19, 27, false};
constexpr Mirror kDriverMirror {123, 130, false};
constexpr Mirror kSmsMirror {143, 147, false};
constexpr Mirror kDatalogMirror {145, 148, true};

uint8_t* SecurityBlock() { return plc_reg + PLC_SECURITY_OFFSET; }

bool SecurityValid()
{
    uint32_t size = SR_Dword(21);
    return size >= 1 && size <= kSecurityMax && crc16(SecurityBlock(), size) == SR(28);
}

bool ForceTableValid()
{
    uint32_t size = SR_Dword(15);
    if (size < 1 || size > sizeof io_force)
        return false;
    std::memcpy(io_force, Region_Bytes(REG_F), size);
    return crc16(io_force, size) == SR(25);
}

bool SyncAllowed() { return SR(5) != MODE_RUN; }

bool WriteLadder(bool sync)
{
    uint8_t head[8];
    return WriteFileAtomic("ladder.pgm", {Head(ladder_bl, head), Data(ladder_bl)}, sync);
}

// Reads one register file's header and image into buf; complete and CRC as found.
struct RegRead {
    bool present = false;
    bool complete = false;
    bool crc_ok = false;
};

RegRead ReadRegisterFile(const char* name, bool check_word_u32, uint8_t* buf)
{
    RegRead r;
    uint8_t head[8];
    long n = ReadFile(name, head, sizeof head);
    if (n < 0)
        return r;
    r.present = true;
    long m = n == 8 ? ReadFile(name, buf, PLC_REG_SIZE, 8) : 0;
    r.complete = n == 8 && m == static_cast<long>(PLC_REG_SIZE) && GetLe32(head + 4) == PLC_REG_SIZE;
    uint16_t stored = check_word_u32 ? static_cast<uint16_t>(GetLe32(head)) : GetLe16(head);
    r.crc_ok = r.complete && crc16(buf, PLC_REG_SIZE) == stored;
    return r;
}

bool g_reset_counted = false;
uint8_t g_load_input = 0, g_load_done = 0;

}  // namespace

bool Program_IsEmpty()
{
    return ladder_bl.size == 2 && ladder_bl.data[0] == 0x09 && ladder_bl.data[1] == 0x00;
}

int LoadLadder()
{
    BlockReader r("ladder.pgm");
    if (!r.ok())
        return 1;
    Logic_ProgramChanged();
    if (r.Block(ladder_bl, NvBlock<4u << 20>::capacity) && crc16(ladder_bl.data, ladder_bl.size) == (ladder_bl.check & 0xFFFF)) {
        ValtrixStart();
        return 1;
    }
    PersistOr(RTC_PERSIST3, PS_PGM_READ);
    return 0;
}

int LoadProgram()
{
    CleanTempFiles();
    if (!LoadLadder())
        return 0;
    BlockReader r("config.pgm");
    if (!r.ok())
        return 1;
    bool complete = r.Block(io_config_bl, 1040376);
    complete &= r.Block(net_config_bl, 4088);
    uint8_t sec[4];
    if (r.Read(sec, 4) == 4) {
        uint16_t size = GetLe16(sec);
        SR_Put(21, size);
        SR_Put(22, 0);
        SR_Put(28, GetLe16(sec + 2));
        // The block in the image is 80 bytes; anything past that is consumed but not stored,
        // so the marker behind it stays intact.
        uint32_t take = std::min<uint32_t>(size, 88);
        uint8_t data[88];
        size_t got = r.Read(data, take);
        std::memcpy(SecurityBlock(), data, std::min<size_t>(got, kSecurityMax));
        complete &= got == size;
    } else {
        complete = false;
    }
    complete &= r.Block(promgr_table_bl, 4194296);
    complete &= r.Block(sms_table_bl, 131064);
    complete &= r.Block(datalog_table, 131064);
    complete &= r.Block(flash_parm_tbl, 65528);
    complete &= r.Block(mqtt_tbl, 8388600);
    if (complete)
        return 1;
    PersistOr(RTC_PERSIST3, PS_CFG_INCOMPLETE);
    return 0;
}

int SaveLadder()
{
    if (!WriteLadder(SyncAllowed())) {
        PersistOr(RTC_PERSIST3, PS_PGM_WRITE);
        return 0;
    }
    if (ValtrixRuntime) {
        ValtrixStop();
        DeleteValtrixProgram();
    }
    ValtrixStart();
    return 1;
}

int T5SaveLadderPgm() { return WriteLadder(SyncAllowed()) ? 1 : 0; }

int SaveProgram()
{
    if (!SaveLadder())
        return 0;
    uint8_t h[7][8];
    uint8_t sec[4];
    uint32_t sec_size = std::min<uint32_t>(SR(21), kSecurityMax);
    PutLe16(sec, static_cast<uint16_t>(sec_size));
    PutLe16(sec + 2, SR(28));
    // The watchdog is closed while the large file is written and synced: the sync may outlast
    // its time-out.
    StopWatchdog();
    bool ok = WriteFileAtomic("config.pgm",
                              {Head(io_config_bl, h[0]), Data(io_config_bl), Head(net_config_bl, h[1]),
                               Data(net_config_bl), {sec, 4}, {SecurityBlock(), sec_size},
                               Head(promgr_table_bl, h[2]), Data(promgr_table_bl), Head(sms_table_bl, h[3]),
                               Data(sms_table_bl), Head(datalog_table, h[4]), Data(datalog_table),
                               Head(flash_parm_tbl, h[5]), Data(flash_parm_tbl), Head(mqtt_tbl, h[6]),
                               Data(mqtt_tbl)},
                              true);
    StartWatchdog();
    if (ok && AutoSaveRegisters())
        return 1;
    PersistOr(RTC_PERSIST3, PS_CFG_WRITE);
    return 0;
}

int SaveBBRAMFile()
{
    if (!Exists(CfgPath("bbram.dta")))
        return 0;
    return WriteFileAtomic("bbram.dta", {{bbram, PLC_BBRAM_SIZE}}, true) ? 1 : 0;
}

int CreateSavedFile() { return WriteFileAtomic("saved.dat", {{kMarker, 17}}, true) ? 1 : 0; }

namespace {

// The battery-backed block and the register file (those of them that exist), and with marker the
// marker of an orderly save after them, replaced as one step.
int SaveRegisterFiles(bool marker)
{
    // A private snapshot, so that the CRC written matches the bytes written even while another
    // thread goes on changing the image.
    uint8_t snapshot[PLC_REG_SIZE];
    std::memcpy(snapshot, plc_reg, PLC_REG_SIZE);
    uint8_t head[8];
    PutLe16(head, crc16(snapshot, PLC_REG_SIZE));
    PutLe16(head + 2, 0);
    PutLe32(head + 4, PLC_REG_SIZE);
    const Chunk bbram_data[] = {{bbram, PLC_BBRAM_SIZE}};
    const Chunk reg_data[] = {{head, 8}, {snapshot, PLC_REG_SIZE}};
    const Chunk marker_data[] = {{kMarker, 17}};

    Replacement files[3];
    size_t n = 0;
    if (Exists(CfgPath("bbram.dta")))
        files[n++] = {CfgPath("bbram.dta"), bbram_data};
    const std::string reg_path = CfgPath("autoreg.dta");
    const bool reg = Exists(reg_path);
    const size_t reg_at = n;
    if (reg)
        files[n++] = {reg_path, reg_data};
    if (marker)
        files[n++] = {CfgPath("saved.dat"), marker_data};
    const unsigned placed = ReplaceFiles({files, n}, 0600);
    if (!reg)
        return 0;
    const bool ok = placed & (1u << reg_at);
    if (!ok)
        PersistOr(RTC_PERSIST3, PS_REG_SAVE_FAILED);
    RtcSet(plc_reg + 2 * SR_Word(44));
    return ok ? 1 : 0;
}

}  // namespace

int AutoSaveRegisters() { return SaveRegisterFiles(false); }

int AutoSaveRegistersMarked() { return SaveRegisterFiles(true); }

int CrtAutoSaveRegFile()
{
    WriteFileAtomic("bbram.dta", {}, false);
    if (!WriteFileAtomic("autoreg.dta", {}, true)) {
        SR_Put(199, static_cast<uint16_t>(Persist(RTC_PERSIST3) | PS_AUTOREG_CREATE));
        return 0;
    }
    uint8_t net[4];
    if (ReadFile("retnreg.dta", net, 4) == 4) {
        SR_Put(29, GetLe16(net));
        SR_Put(30, GetLe16(net + 2));
    }
    return 1;
}

bool IsSpareName(std::string_view name) { return name.size() > std::size(kSpareTag) - 1 && name.ends_with(kSpareTag); }

bool IsTempNameOf(std::string_view name, std::string_view leaf)
{
    const std::string_view tag = kTempTag;
    return name.size() > leaf.size() + tag.size() && name.starts_with(leaf) && name.substr(leaf.size()).starts_with(tag);
}

void TakeSavedMarker()
{
    // Kept as the marker's spare, the next save puts it back in place without a new file.
    const std::string marker = CfgPath("saved.dat");
    if (rename(marker.c_str(), SpareOf(marker).c_str()) != 0)
        unlink(marker.c_str());
}

int AutoLoadRegisters()
{
    static uint8_t buf[PLC_REG_SIZE];
    CleanTempFiles();
    if (ReadFile("bbram.dta", bbram, PLC_BBRAM_SIZE) != static_cast<long>(PLC_BBRAM_SIZE))
        std::memset(bbram, 0, PLC_BBRAM_SIZE);
    uint8_t oem;
    if (ReadFile("oeminfo", &oem, 1) == 1)
        crc_header[3] = oem;

    int ok = 0;
    bool touch_sr199 = true;
    if (!Exists(CfgPath("autoreg.dta"))) {
        CrtAutoSaveRegFile();
        fwload_set_def = 1;
        ok = 1;
        touch_sr199 = false;
    } else if (Exists(CfgPath("saved.dat"))) {
        TakeSavedMarker();
        RegRead r = ReadRegisterFile("autoreg.dta", false, buf);
        if (r.crc_ok) {
            std::memcpy(plc_reg, buf, PLC_REG_SIZE);
            ok = 1;
        } else {
            if (!r.complete)
                PersistOr(RTC_PERSIST3, PS_REG_FILE_SHORT);
            PlcRegInit(1);
            PersistOr(RTC_PERSIST3, PS_TRUSTED_BAD);
        }
    } else {
        RegRead b = ReadRegisterFile("bkpreg.dta", true, buf);
        if (b.crc_ok && (GetLe16(buf + 2 * SR_Word(164)) & 0x20)) {
            std::memcpy(plc_reg, buf, PLC_REG_SIZE);
            SR_Put(5, (SR(164) & 0x10) ? MODE_RUN : MODE_IDLE);
            ok = 1;
        } else {
            RegRead a = ReadRegisterFile("autoreg.dta", false, buf);
            if (a.crc_ok) {
                std::memcpy(plc_reg, buf, PLC_REG_SIZE);
                SR_Put(5, MODE_RUN);
                ok = 1;
            } else {
                // Files are replaced whole, so a short file or a wrong CRC means a damaged
                // medium: start from cleared registers rather than from damaged ones.
                if (!a.complete)
                    PersistOr(RTC_PERSIST3, PS_REG_FILE_SHORT);
                PlcRegInit(1);
                PersistOr(RTC_PERSIST3, PS_TRUSTED_BAD);
                ok = 1;
            }
        }
    }
    if (touch_sr199)
        SR_Put(199, static_cast<uint16_t>(Persist(RTC_PERSIST3)));
    // Start-up may call this more than once; one start is one reset.
    if (!(Persist(RTC_PERSIST3) & PS_ORDERLY) && !g_reset_counted) {
        Persist(RTC_PERSIST4) = Persist(RTC_PERSIST4) + 1;
        g_reset_counted = true;
    }
    SR_Put(52, static_cast<uint16_t>(Persist(RTC_PERSIST4)));
    if (ok)
        Persist(RTC_PERSIST3) = Persist(RTC_PERSIST3) & ~PS_ORDERLY;
    return ok;
}

int BkpRegisters()
{
    uint8_t head[8];
    PutLe32(head, reg_backup.check);
    PutLe32(head + 4, reg_backup.size);
    return WriteFileAtomic("bkpreg.dta", {{head, 8}, {reg_backup.image, PLC_REG_SIZE}, {reg_backup.trailer, 8}}, true)
               ? 1
               : 0;
}

int LoadRegisters()
{
    uint8_t head[8];
    if (ReadFile("bkpreg.dta", head, 8) != 8) {
        reg_backup.trailer[4] = 0xFF;
        return 0;
    }
    reg_backup.check = GetLe32(head);
    reg_backup.size = GetLe32(head + 4);
    long n = ReadFile("bkpreg.dta", reg_backup.image, PLC_REG_SIZE, 8);
    long t = ReadFile("bkpreg.dta", reg_backup.trailer, 8, 8 + PLC_REG_SIZE);
    return n == static_cast<long>(PLC_REG_SIZE) && t == 8 ? 1 : 0;
}

int ClrRegFile()
{
    reg_backup.trailer[0] = 0;
    reg_backup.trailer[4] = 0xFF;
    if (ValtrixRuntime)
        DelValtrixRetentiveFile();
    return unlink(CfgPath("bkpreg.dta").c_str()) == 0 ? 1 : 0;
}

int DelAutoRegFile()
{
    uint8_t net[4];
    PutLe16(net, SR(29));
    PutLe16(net + 2, SR(30));
    WriteFileAtomic("retnreg.dta", {{net, 4}}, true);
    Persist(RTC_PERSIST3) = PS_ORDERLY;
    Persist(RTC_PERSIST4) = 0;
    return unlink(CfgPath("autoreg.dta").c_str()) == 0 ? 1 : 0;
}

int DeleteProgram()
{
    if (unlink(CfgPath("ladder.pgm").c_str()) != 0)
        return errno == ENOENT ? 1 : 0;
    if (unlink(CfgPath("config.pgm").c_str()) != 0)
        return errno == ENOENT ? 1 : 0;
    return 1;
}

int SaveAndSetMACID()
{
    // The maker prefix of the first MAC address is configuration: "XX:XX:XX" in a file of the
    // board root. Without it any address is taken.
    uint8_t prefix[3];
    if (FILE* f = std::fopen(Board_Path(MAC_PREFIX_SETTINGS).c_str(), "r")) {
        unsigned a, b, c;
        int n = std::fscanf(f, "%x:%x:%x", &a, &b, &c);
        std::fclose(f);
        if (n == 3) {
            prefix[0] = static_cast<uint8_t>(a);
            prefix[1] = static_cast<uint8_t>(b);
            prefix[2] = static_cast<uint8_t>(c);
            if (std::memcmp(tinyImage + 8, prefix, 3) != 0)
                return 1;
        }
    }
    if (!WriteFileAtomic("TINYIMGE.BIN", {{tinyImage, sizeof tinyImage}}, true))
        return 1;
    Etn_SetMacId(tinyImage + 8, 0);
    const uint8_t* mac = tinyImage + 8;
    SR_Put(35, static_cast<uint16_t>(mac[4] << 8 | mac[5]));
    SR_Put(36, static_cast<uint16_t>(mac[2] << 8 | mac[3]));
    if (BoardID == 0)
        Etn_SetMacId(tinyImage + 14, 1);
    return 0;
}

void nv_write(void* dst, const void* src, uint32_t len)
{
    std::memcpy(dst, src, len);
    if (len & 1)
        static_cast<uint8_t*>(dst)[len] = 0xFF;
}

void nv_get_features()
{
    uint32_t size = std::min(ladder_bl.size, NvBlock<4u << 20>::capacity);
    if (size < 9 || ladder_bl.data[size - 1] == 0xFE || ladder_bl.data[size - 1] == 0xFF) {
        NV_EditorFeatures = 0;
        return;
    }
    NV_EditorFeatures = GetLe32(ladder_bl.data + size - 9);
}

void RestoreSRReg()
{
    LoadRegisters();
    SetMirror(ladder_bl, kProgramMirror);
    SetMirror(io_config_bl, kIoMirror);
    SetMirror(net_config_bl, kNetMirror);
    SetMirror(promgr_table_bl, kDriverMirror);
    SetMirror(sms_table_bl, kSmsMirror);
}

int nvram_init(int defaults, int invalid, int)
{
    RestoreSRReg();
    if (defaults)
        EraseBackupData();
    if (fwload_set_def)
        defaults = 1;

    if (SR(61) < 1 || SR(61) > 253)
        SR_Put(61, 1);
    if (SR(29) == 0 || SR(29) > 254 - SR(61)) {
        SR_Put(4, SR(4) | SR4_NODE_RANGE);
        SR_Put(29, static_cast<uint16_t>(254 - SR(61)));
    }
    if (SR(30) > 4)
        SR_Put(30, 0);

    if (defaults) {
        struct { uint32_t sr; uint16_t v; } const kDefaults[] = {
            {169, 0x7FFF}, {170, 0x8000}, {5, 0}, {32, 16}, {33, 0}, {31, 0}, {137, 500}, {173, 0},
            {180, 0}, {183, 1}, {185, 0}, {186, 15}, {152, 0}, {164, 0}, {163, 0}};
        for (auto d : kDefaults)
            SR_Put(d.sr, d.v);
    } else {
        if (SR(5) > 2) SR_Put(5, 0);
        if (SR(32) == 0 || SR(32) > 40) SR_Put(32, 16);
        if (SR(33) > 1) SR_Put(33, 0);
        if (SR(31) > 127) SR_Put(31, 0);
        if (SR(137) < 500) SR_Put(137, 500);
        if (SR(173) > 1) SR_Put(173, 0);
        if (SR(180) > 2) SR_Put(180, 0);
        if (SR(183) > 1) SR_Put(183, 1);
        if (SR(185) > 1) SR_Put(185, 0);
        if (SR(186) < 5 || SR(186) > 1200) SR_Put(186, 15);
        if (SR(152) > 3) SR_Put(152, 0);
    }
    SR_Put(193, 0);

    if (!defaults && !invalid) {
        bool valid = BlockValid(io_config_bl, 520192) && BlockValid(ladder_bl, 2097152) &&
                     BlockValid(net_config_bl, 4096) && ForceTableValid() && SecurityValid();
        if (valid) {
            nv_get_features();
            if (NV_EditorFeatures & 0x01) valid &= BlockValid(promgr_table_bl, 4194304);
            if (NV_EditorFeatures & 0x02) valid &= BlockValid(sms_table_bl, 131072);
            if (NV_EditorFeatures & 0x04) valid &= BlockValid(datalog_table, 131072);
            if (NV_EditorFeatures & 0x90) valid &= BlockValid(mqtt_tbl, 8388608);
        }
        if (valid) {
            SR_Put(154, SR(154) & 0x3FFF);
            return defaults;
        }
        invalid = 1;
    }

    // A damaged block is never run: a controller that comes back in run mode (a crash with a
    // good register file) stops as well, and runs nothing from what it could not validate.
    if (invalid) {
        SR_Put(4, SR(4) | SR4_STORED_INVALID);
        SetPlcMode(MODE_IDLE);
    }
    fwload_set_def = 0;
    SYS_BlockErase(ladder_bl.data, ladder_bl.capacity);
    for (void* b : {static_cast<void*>(io_config_bl.data), static_cast<void*>(promgr_table_bl.data),
                    static_cast<void*>(sms_table_bl.data), static_cast<void*>(mqtt_tbl.data)})
        SYS_BlockErase(b, 1024);
    bool valid = !invalid;
    static constexpr uint8_t kEmptyProgram[2] = {0x09, 0x00};
    static constexpr uint8_t kIoDefault[12] = {0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0};
    uint8_t net[34] = {};
    net[6] = 0x40;
    uint8_t table[8] = {8, 0, 0, 0, 0, 0, 0, 0};
    SetBlock(ladder_bl, kEmptyProgram, 2, valid);
    Logic_ProgramChanged();
    SetBlock(io_config_bl, kIoDefault, 12, valid);
    SetBlock(net_config_bl, net, 34, valid);
    S_Put(12, false);
    SetBlock(promgr_table_bl, table, 8, valid);
    SetBlock(sms_table_bl, table, 8, valid);
    SetBlock(datalog_table, table, 8, valid);
    SetBlock(mqtt_tbl, table, 8, valid);
    SetMirror(ladder_bl, kProgramMirror);
    SetMirror(io_config_bl, kIoMirror);
    SetMirror(net_config_bl, kNetMirror);
    SetMirror(promgr_table_bl, kDriverMirror);
    SetMirror(sms_table_bl, kSmsMirror);
    SetMirror(datalog_table, kDatalogMirror);
    // The force table is empty either way.
    std::memset(io_force, 0, 4);
    std::memset(Region_Bytes(REG_F), 0, 4);
    SR_PutDword(15, 4);
    SR_Put(25, crc16(io_force, 4));
    uint8_t zeros[kSecurityMax] = {};
    std::memcpy(SecurityBlock(), zeros, kSecurityMax);
    SR_PutDword(21, valid ? kSecurityMax : 0);
    SR_Put(28, valid ? crc16(zeros, kSecurityMax) : 0);
    SR_Put(154, SR(154) & 0x3FFF);
    return defaults;
}

namespace {

enum class Deferred : uint8_t { Stop, ForgetRetained, Start };
// A nested pass serves a few commands; more requests than this in one cycle are dropped.
constexpr size_t kDeferredMax = 8;
Deferred g_deferred[kDeferredMax];
size_t g_deferred_count = 0;

// True when `what` waits for the cycle to return.
bool Defer(Deferred what)
{
    if (!T5_CycleRunning())
        return false;
    if (g_deferred_count) {
        const Deferred last = g_deferred[g_deferred_count - 1];
        // A repeat changes nothing, nor does a stop that no start came before.
        if (last == what || (what == Deferred::Stop && last != Deferred::Start))
            return true;
    }
    if (g_deferred_count == kDeferredMax) {
        std::printf("IEC runtime: request dropped while the cycle runs\n");
        return true;
    }
    g_deferred[g_deferred_count++] = what;
    return true;
}

void StopNow()
{
    __Exit();
    ClearValtrixFlags();
}

}  // namespace

void ValtrixStart()
{
    if (!Defer(Deferred::Start))
        LoadValtrix(ladder_bl.data);
}

void ValtrixStop()
{
    if (!Defer(Deferred::Stop))
        StopNow();
}

void ValtrixForgetRetained()
{
    if (Defer(Deferred::ForgetRetained))
        return;
    if (unlink(Board_Path("/mnt/cfg/t5.ret").c_str()) != 0)
        std::printf("Remove_error: %s\n", std::strerror(errno));
}

void ValtrixRunDeferred()
{
    if (T5_CycleRunning())
        return;
    for (size_t i = 0; i < g_deferred_count; ++i) {
        switch (g_deferred[i]) {
        case Deferred::Stop: ValtrixStop(); break;
        case Deferred::ForgetRetained: ValtrixForgetRetained(); break;
        case Deferred::Start: ValtrixStart(); break;
        }
    }
    g_deferred_count = 0;
}

void LoadValtrix(const uint8_t* image)
{
    ValtrixI0_VarLoc = nullptr;
    ValtrixI0_VarLocCount = 0;
    uint32_t size = std::min(ladder_bl.size, NvBlock<4u << 20>::capacity);
    bool iec = image == ladder_bl.data && size >= 16 && GetLe16(image) == 0x004A &&
               std::memcmp(image + 4, "XTI", 4) == 0;
    if (!iec) {
        IoConfig(0);
        ValtrixRuntime = 0;
        return;
    }
    uint32_t code = std::min(GetLe32(image + 8), size - 16);
    unlink(CfgPath("t5.cod").c_str());
    if (WriteFileAtomic("t5.cod", {{image + 16, code}}, true) && code > 0) {
        // The table follows the code; an image that ends early maps only the positions it holds.
        ValtrixI0_VarLoc = image + 16 + code;
        ValtrixI0_VarLocCount = std::min<uint32_t>((size - 16 - code) / 4, VALTRIX_VARLOC_COUNT);
    }
    T5_init = 0;
    ValtrixRuntime = 1;
    Valtrix_init();
    J1939_init_start = 1;
    CmdNetIoConfigUpdated = 1;
    NetIoConfig();
    J1939_init_start = 0;
}

void PowerDown()
{
    Watchdog_RearmForPowerDown();
    if (ValtrixRuntime) {
        // The runtime writes its own files as it stops: the marker waits for them. A cycle this
        // interrupts never resumes, so the stop does not wait for it.
        AutoSaveRegisters();
        StopNow();
        Board_Shell("sync");
        CreateSavedFile();
    } else {
        AutoSaveRegistersMarked();
    }
    PersistOr(RTC_PERSIST3, PS_ORDERLY);
    usleep(25);
    Board_FlushRegs(GPIOPtr, BOARD_PINCTRL_SIZE);
    std::printf("Power down\n");
    for (;;) {
        Persist(POWER_RESET) = 0x3E770001;  // unlock key 0x3E77, power-down bit
        if (Board_IsSimulated())
            Board_PowerOff();
    }
}

void SetLoadState(int state)
{
    g_load_input = state == 1 ? 1 : 0;
    g_load_done = 1;
}
