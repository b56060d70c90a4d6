// File transfer of the programming tool (question 19): one file at a time per place, its bytes
// covered by the runtime's 32-bit CRC, names kept inside the runtime's directory. A file being
// written grows beside the one it replaces and takes its name only when the tool closes it, so a
// transfer cut half way leaves the old file whole. Nothing the controller runs or loads is ever
// written: a peer that may transfer files may not put code where start-up or a loader finds it.
// Nor are the controller's own settings, which share the directory, written or read.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "board/board.h"
#include "core/fd.h"
#include "core/keyfile.h"
#include "core/settings_files.h"
#include "core/util.h"
#include "iec/comm/t5cs.h"
#include "iec/comm/t5file.h"
#include "iec/vm/t5vm.h"

namespace {

constexpr uint32_t HEAD = 4;
constexpr uint32_t ANSWER_HEAD = 8;  // 'T','5', length, 19, error, sub-code
constexpr uint32_t READ_PIECE = 800;
constexpr uint32_t PATH_MAX_CHARS = 254;
// Where a relative name lives when the runtime's directory text is empty or relative.
constexpr const char* WORK_DIR = "/opt/zelmar";
constexpr const char* REG_FILE = "t5.reg";
// The name a new content has for the moment of its rename (or, where the file system has no
// unnamed files, while it is written): hidden, and known to the start-up's sweep.
constexpr const char* TEMP_TAG = ".t5ft-";
// How deep below the runtime's directory the start-up looks for them.
constexpr int SWEEP_DEPTH = 8;

// Errors of the answers.
enum : uint16_t {
    FT_OK = 0,
    FT_BADCODE = 1,
    FT_CREATE = 2,
    FT_WRITE_NOFILE = 3,
    FT_CLOSE_NOFILE = 4,
    FT_OPEN = 5,
    FT_READ_NOFILE = 6,
    FT_DELETE = 7,
    FT_OPENDIR = 8,
    FT_CLOSEDIR = 9,
    FT_DIRENTRY = 10,
    // The bytes of a write did not all reach the file (or the question did not hold them), or a
    // written file could not take its name at the close.
    FT_WRITE_FAILED = 11,
};

// The error a refused question of each sub-code answers.
uint16_t RefusedError(uint8_t sub)
{
    switch (sub) {
    case 1: return FT_CREATE;
    case 2: return FT_WRITE_NOFILE;
    case 3:
    case 6: return FT_CLOSE_NOFILE;
    case 4: return FT_OPEN;
    case 5: return FT_READ_NOFILE;
    case 7: return FT_OPENDIR;
    case 8: return FT_DIRENTRY;
    case 9: return FT_CLOSEDIR;
    case 10: return FT_DELETE;
    default: return FT_BADCODE;
    }
}

bool HasDotDot(const std::string& name)
{
    size_t at = 0;
    while (at <= name.size()) {
        const size_t end = name.find('/', at);
        const std::string part = name.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (part == "..")
            return true;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return false;
}

std::string BaseAbsolute()
{
    const std::string base = T5FILE_PATH;
    if (!base.empty() && base[0] == '/')
        return base.back() == '/' ? base.substr(0, base.size() - 1) : base;
    return base.empty() ? WORK_DIR : std::string(WORK_DIR) + "/" + (base.back() == '/' ? base.substr(0, base.size() - 1) : base);
}

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool EndsWith(const std::string& s, const char* tail)
{
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// --- names resolved inside the runtime's directory ---

// The runtime's directory, from which every name is resolved.
int OpenRoot()
{
    return open(T5File_HostPath(BaseAbsolute().c_str()).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

std::string FdPath(int fd)
{
    char buf[4096];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Where fd lies, relative to root ("" for root itself); false when that cannot be told.
bool RelativeOf(int root, int fd, std::string& rel)
{
    const std::string base = FdPath(root), at = FdPath(fd);
    if (base.empty() || at.empty())
        return false;
    if (at == base) {
        rel.clear();
        return true;
    }
    if (at.size() <= base.size() + 1 || at.compare(0, base.size(), base) != 0 || at[base.size()] != '/')
        return false;
    rel = at.substr(base.size() + 1);
    return true;
}

// The directory entry a write or a delete acts on: its directory, opened inside the runtime's
// directory, and its name there; the path relative to the runtime's directory with every link
// resolved. A link as the last component must resolve inside; with follow, the entry is its
// target (a write replaces the file the link names, not the link). Where the kernel cannot
// resolve beneath a directory, no link is followed and none is acted on.
struct Entry {
    Fd dir;
    std::string leaf;
    std::string resolved;
};

bool Locate(int root, std::string rel, bool follow, Entry& e)
{
    for (int hop = 0; hop < 2; ++hop) {
        const size_t slash = rel.rfind('/');
        const std::string dirPart = slash == std::string::npos ? "" : rel.substr(0, slash);
        e.leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
        if (e.leaf.empty() || e.leaf == "." || e.leaf == ".." || e.leaf.size() >= T5FT_NAME_MAX)
            return false;
        e.dir = Fd(Board_OpenBeneath(root, dirPart.c_str(), O_PATH | O_DIRECTORY));
        if (e.dir.get() < 0)
            return false;
        // The name as resolved decides what it is: a link to a folder of the board's scripts
        // is that folder. A directory whose place cannot be told is not written into.
        std::string dirRel;
        if (!RelativeOf(root, e.dir.get(), dirRel))
            return false;
        e.resolved = dirRel.empty() ? e.leaf : dirRel + "/" + e.leaf;
        struct stat st {};
        if (fstatat(e.dir.get(), e.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
            return true;
        // Where links cannot be resolved beneath the directory, the handle is the link itself:
        // where it leads is not known, so it is not acted on.
        const Fd target(Board_OpenBeneath(root, rel.c_str(), O_PATH));
        struct stat to {};
        std::string targetRel;
        if (target.get() < 0 || fstatat(target.get(), "", &to, AT_EMPTY_PATH) != 0 || S_ISLNK(to.st_mode) ||
            !RelativeOf(root, target.get(), targetRel) || targetRel.empty())
            return false;
        if (!follow)
            return true;
        rel = targetRel;
    }
    return false;
}

// The name as the tool gave it, relative to the runtime's directory; false when it leaves it.
bool Relative(const char* name, std::string& rel)
{
    char path[256];
    if (!T5FT_MapName(name, path, sizeof path))
        return false;
    const std::string base = BaseAbsolute() + "/";
    const std::string full = path[0] == '/' ? std::string(path) : std::string(WORK_DIR) + "/" + path;
    if (full.compare(0, base.size(), base) != 0)
        return false;
    rel = full.substr(base.size());
    return !rel.empty();
}

bool WriteAll(int fd, const uint8_t* p, uint32_t n)
{
    while (n > 0) {
        const ssize_t k = write(fd, p, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<uint32_t>(k);
    }
    return true;
}

std::string TempName(const T5FTFile& f)
{
    return std::string(TEMP_TAG) + std::to_string(getpid()) + "-" + std::to_string(f.serial);
}

void Reset(T5FTFile& f)
{
    if (f.mode != T5FT_NONE) {
        close(f.fd);
        if (f.mode == T5FT_WRITING)
            close(f.dir);
    }
    std::memset(&f, 0, sizeof f);
}

// The file's content takes its name in one step, on the medium before the answer goes.
bool Commit(T5FTFile& f)
{
    const std::string temp = TempName(f);
    if (fsync(f.fd) != 0)
        return false;
    if (!f.named) {
        const std::string self = "/proc/self/fd/" + std::to_string(f.fd);
        if (linkat(AT_FDCWD, self.c_str(), f.dir, temp.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return false;
        f.named = 1;
    }
    if (renameat(f.dir, temp.c_str(), f.dir, f.leaf) != 0)
        return false;
    f.named = 0;
    const Fd dir(openat(f.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.get() < 0 || fsync(dir.get()) == 0;
}

void Answer(T5CommSlot& s, uint16_t error, uint8_t sub, const uint8_t* data, uint32_t n)
{
    uint8_t* a = s.answer;
    a[0] = 'T';
    a[1] = '5';
    PutBe16(a + 2, static_cast<uint16_t>(4 + n));
    a[4] = T5CSRQ_FILE;
    PutBe16(a + 5, error);
    a[7] = sub;
    if (n)
        std::memcpy(a + ANSWER_HEAD, data, n);
    s.answerLength = s.toSend = static_cast<uint16_t>(ANSWER_HEAD + n);
    s.flags |= T5CSF_PENDING;
}

// The file name at data byte k of the question, NUL-terminated inside the frame; null otherwise.
const char* NameAt(const T5CommSlot& s, uint32_t k, uint32_t n)
{
    if (k >= n)
        return nullptr;
    const auto* text = reinterpret_cast<const char*>(s.question + HEAD + 2 + k);
    return std::memchr(text, 0, n - k) ? text : nullptr;
}

// The entry a new content for the tool's name takes: inside the runtime's directory, never
// what the controller runs or loads, under the name as given or as its links resolve. old: the
// file it replaces (st_mode 0 when none), which must be a plain file.
bool Target(const char* name, Entry& e, struct stat& old)
{
    std::string rel;
    const Fd root(OpenRoot());
    if (!Relative(name, rel) || T5FT_IsProtected(rel.c_str()) || root.get() < 0 || !Locate(root.get(), rel, true, e) ||
        T5FT_IsProtected(e.resolved.c_str()))
        return false;
    old = {};
    if (fstatat(e.dir.get(), e.leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0)
        old.st_mode = 0;
    return old.st_mode == 0 || S_ISREG(old.st_mode);
}

// An entry of the runtime's directory as named, a link there not followed.
bool Own(const char* name, Entry& e)
{
    std::string rel;
    const Fd root(OpenRoot());
    return Relative(name, rel) && root.get() >= 0 && Locate(root.get(), rel, false, e);
}

// The tool's own next open or delete closes the file it left open, as its close would.
void CloseOpen(T5FTFile& f)
{
    if (f.mode != T5FT_NONE)
        T5FT_Close(&f);
}

}  // namespace

bool T5FT_MapName(const char* raw, char* path, size_t size)
{
    path[0] = 0;
    if (!raw || !*raw)
        return false;
    std::string name = raw;
    for (char& c : name)
        if (c == '\\')
            c = '/';
    std::string full;
    if (name[0] == '/') {
        // Only a file inside the runtime's directory, named without a way back out of it.
        const std::string base = BaseAbsolute() + "/";
        if (name.compare(0, base.size(), base) != 0 || name.size() == base.size() || HasDotDot(name))
            return false;
        full = name;
    } else {
        if (name.find("..") != std::string::npos) {
            const size_t slash = name.rfind('/');
            if (slash == std::string::npos)
                return false;
            name = name.substr(slash + 1);
            // The last component itself may not lead out ("a/.." names the parent).
            if (name.empty() || name == "." || name == "..")
                return false;
        } else if (name.compare(0, 2, "./") == 0) {
            name = name.substr(2);
            if (name.empty())
                return false;
        }
        full = std::string(T5FILE_PATH) + name;
    }
    if (full.size() > PATH_MAX_CHARS || full.size() >= size)
        return false;
    std::memcpy(path, full.c_str(), full.size() + 1);
    return true;
}

namespace {

// The transfer's rule on a name relative to the runtime's directory: with write, what is neither
// written, replaced nor deleted; without, what is not read out either.
bool Protected(const char* relative, bool write)
{
    std::string rel = Lower(relative ? relative : "");
    while (rel.compare(0, 2, "./") == 0)
        rel.erase(0, 2);
    while (!rel.empty() && rel.back() == '/')
        rel.pop_back();
    const size_t slash = rel.rfind('/');
    const std::string leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
    // The root shell's script ("MasterScript.sh") and every other script; shared libraries, the
    // block library among them, under any version suffix.
    if (write && (EndsWith(leaf, ".sh") || EndsWith(leaf, ".so") || leaf.find(".so.") != std::string::npos))
        return true;
    // The controller's own settings: what the root shell starts the network services with, the
    // FTP daemon's accounts, the Wi-Fi script's folder, the programming link's access keys and
    // the rest of the list beside their readers.
    return IsControllerSettings(BaseAbsolute() + "/" + rel);
}

// The rule on a path of this machine, given the runtime's directory there (base) spelt the same
// way (both as named, or both with their links resolved).
bool RefusedAt(std::string host, const std::string& base, bool write)
{
    while (host.size() > 1 && host.back() == '/')
        host.pop_back();
    // A folder that holds the runtime's directory is neither moved nor removed: the settings and
    // the start script would go with it, and come back as the mover made them.
    if (write && base.compare(0, host.size(), host) == 0 &&
        (base.size() == host.size() || host.back() == '/' || base[host.size()] == '/'))
        return true;
    if (host.size() <= base.size() + 1 || host.compare(0, base.size(), base) != 0 || host[base.size()] != '/')
        return false;
    return Protected(host.c_str() + base.size() + 1, write);
}

// A path of this machine with its links resolved: a name not there yet is its resolved folder
// and the name; a link whose end is not there leads where its text says (a write through it
// would create that end). Empty when a folder cannot be resolved (nothing can be made there).
std::string Resolved(const std::string& host, int hops = 8)
{
    char buf[PATH_MAX];
    if (realpath(host.c_str(), buf))
        return buf;
    const size_t slash = host.rfind('/');
    if (slash == std::string::npos || hops == 0)
        return {};
    const std::string folder = slash == 0 ? "/" : host.substr(0, slash);
    const std::string leaf = host.substr(slash + 1);
    if (!realpath(folder.c_str(), buf))
        return {};
    const std::string at = std::string(buf) + (std::strcmp(buf, "/") == 0 ? "" : "/") + leaf;
    const ssize_t n = readlink(at.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return at;
    const std::string text(buf, static_cast<size_t>(n));
    return Resolved(text[0] == '/' ? text : at.substr(0, at.rfind('/') + 1) + text, hops - 1);
}

}  // namespace

bool T5FT_IsProtected(const char* relative) { return Protected(relative, true); }

bool T5FT_Refuses(const char* name, bool write)
{
    if (!name || !*name)
        return false;
    // The name as it is spelt, and the file it leads to: a link to a setting is that setting,
    // and a link named like one is not replaced either.
    const std::string host = T5File_HostPath(name), base = T5File_HostPath(BaseAbsolute().c_str());
    if (RefusedAt(host, base, write))
        return true;
    const std::string resolved = Resolved(host), resolvedBase = Resolved(base);
    return !resolved.empty() && !resolvedBase.empty() && RefusedAt(resolved, resolvedBase, write);
}

namespace {

// Removes the transfer's temporaries in the directory dir and the folders below it (links not
// followed, other media not entered, a bounded depth).
void Sweep(int dir, dev_t device, int depth)
{
    DIR* d = fdopendir(dir);
    if (!d) {
        close(dir);
        return;
    }
    while (const dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, TEMP_TAG, std::strlen(TEMP_TAG)) == 0) {
            unlinkat(dirfd(d), e->d_name, 0);
            continue;
        }
        if (depth == 0 || std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0 ||
            (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN))
            continue;
        const int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (sub >= 0 && fstat(sub, &st) == 0 && st.st_dev == device)
            Sweep(sub, device, depth - 1);
        else if (sub >= 0)
            close(sub);
    }
    closedir(d);
}

}  // namespace

void T5FT_CleanTemporaries()
{
    const int root = open(T5File_HostPath(BaseAbsolute().c_str()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (root >= 0 && fstat(root, &st) == 0)
        Sweep(root, st.st_dev, SWEEP_DEPTH);
    else if (root >= 0)
        close(root);
}

int T5FT_OpenWrite(T5FTFile* file, uint32_t, const char* name)
{
    Reset(*file);
    Entry e;
    struct stat old {};
    if (!Target(name, e, old))
        return 0;
    // The new file gets the mode of the one it replaces.
    const bool replaces = old.st_mode != 0;
    static std::atomic<uint32_t> serial {0};
    T5FTFile& f = *file;
    f.serial = ++serial;
    f.fd = openat(e.dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (f.fd < 0) {
        // A file system without unnamed files: the new content is named from the start.
        f.fd = openat(e.dir.get(), TempName(f).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
        f.named = 1;
    }
    if (f.fd < 0) {
        f = {};
        return 0;
    }
    if (replaces)
        fchmod(f.fd, old.st_mode & 07777);
    std::memcpy(f.leaf, e.leaf.c_str(), e.leaf.size() + 1);
    f.dir = e.dir.release();
    f.mode = T5FT_WRITING;
    std::string received = name;
    std::replace(received.begin(), received.end(), '\\', '/');
    f.writeReg = received == REG_FILE;
    return 1;
}

int T5FT_OpenRead(T5FTFile* file, const char* name, uint32_t* size)
{
    Reset(*file);
    *size = 0;
    std::string rel;
    const Fd root(OpenRoot());
    if (!Relative(name, rel) || root.get() < 0)
        return 0;
    Fd fd(Board_OpenBeneath(root.get(), rel.c_str(), O_RDONLY | O_NONBLOCK));
    struct stat st {};
    // Only a plain file: a pipe or a device would hold the reader. No key, and none of the
    // controller's own settings, leaves through a tool.
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || FileWithheld(fd.get()))
        return 0;
    *size = static_cast<uint32_t>(st.st_size);
    file->fd = fd.release();
    file->mode = T5FT_READING;
    return 1;
}

int T5FT_Write(T5FTFile* file, uint32_t n, const void* data)
{
    if (file->mode != T5FT_WRITING)
        return 0;
    if (!WriteAll(file->fd, static_cast<const uint8_t*>(data), n))
        file->failed = 1;
    return file->failed ? 0 : 1;
}

uint32_t T5FT_Read(T5FTFile* file, uint32_t n, void* buffer)
{
    if (file->mode != T5FT_READING)
        return 0;
    for (;;) {
        const ssize_t k = read(file->fd, buffer, n);
        if (k < 0 && errno == EINTR)
            continue;
        return k > 0 ? static_cast<uint32_t>(k) : 0;
    }
}

int T5FT_Close(T5FTFile* file)
{
    T5FTFile& f = *file;
    const bool ok = f.mode != T5FT_WRITING || (!f.failed && Commit(f));
    if (ok && f.mode == T5FT_WRITING && f.writeReg)
        T5_SignalRegChange();
    T5FT_Discard(file);
    return ok ? 1 : 0;
}

void T5FT_Discard(T5FTFile* file)
{
    T5FTFile& f = *file;
    if (f.mode == T5FT_WRITING && f.named)
        unlinkat(f.dir, TempName(f).c_str(), 0);
    Reset(f);
}

int T5FT_Delete(const char* name)
{
    std::string rel;
    const Fd root(OpenRoot());
    Entry e;
    if (!Relative(name, rel) || T5FT_IsProtected(rel.c_str()) || root.get() < 0 || !Locate(root.get(), rel, false, e) ||
        T5FT_IsProtected(e.resolved.c_str()))
        return 0;
    return unlinkat(e.dir.get(), e.leaf.c_str(), 0) == 0 ? 1 : 0;
}

int T5FT_Install(const char* from, const char* name)
{
    Entry src, e;
    struct stat st {}, old {};
    if (!Own(from, src) || fstatat(src.dir.get(), src.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || !Target(name, e, old))
        return 0;
    return renameat(src.dir.get(), src.leaf.c_str(), e.dir.get(), e.leaf.c_str()) == 0 ? 1 : 0;
}

int T5FT_CopyOut(const char* name, const char* to)
{
    T5FTFile in {};
    uint32_t size = 0;
    Entry e;
    if (!Own(to, e) || !T5FT_OpenRead(&in, name, &size))
        return 0;
    const Fd out(openat(e.dir.get(), e.leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    bool ok = out.get() >= 0;
    uint8_t piece[4096];
    while (ok) {
        const uint32_t n = T5FT_Read(&in, sizeof piece, piece);
        if (n == 0)
            break;
        ok = WriteAll(out.get(), piece, n);
    }
    Reset(in);
    return ok ? 1 : 0;
}

std::FILE* T5FT_OpenOwn(const char* name, bool append)
{
    Entry e;
    if (!Own(name, e))
        return nullptr;
    const int fd = openat(e.dir.get(), e.leaf.c_str(),
                          O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
    std::FILE* f = fd >= 0 ? fdopen(fd, append ? "ab" : "wb") : nullptr;
    if (!f && fd >= 0)
        close(fd);
    return f;
}

int T5FT_OpenDir() { return 0; }
int T5FT_GetDirEntry() { return 0; }
void T5FT_CloseDir() {}

void T5CSFT_Drop(T5CommSlot& place) { T5FT_Discard(&place.transfer); }

void T5CSFT_Serve(T5CommServer* server, uint16_t place)
{
    if (place < 1 || place > T5CS_PLACES)
        return;
    T5CommSlot& s = server->place[place - 1];
    if (s.flags & (T5CSF_PENDING | T5CSF_PARTSENT))
        return;
    T5FTFile& f = s.transfer;
    const uint32_t frame = GetBe16(s.question + 2);
    const uint32_t got = s.received > HEAD ? s.received - HEAD : 0;
    const uint32_t body = frame < got ? frame : got;
    // Bytes after the code and the sub-code.
    const uint32_t n = body >= 2 ? body - 2 : 0;
    const uint8_t sub = body >= 2 ? s.question[5] : 0;
    const uint8_t* d = s.question + HEAD + 2;
    uint8_t out[2 + READ_PIECE];
    uint32_t outLen = 0;
    uint16_t error = FT_OK;
    // With a password set, files are moved only for a place that connected with it, reads too:
    // the runtime's directory holds the programming link's settings.
    if (!T5CS_MayChange(server, place)) {
        Answer(s, RefusedError(sub), sub, out, 0);
        T5CS_ReleaseQuestion(server, place);
        return;
    }
    switch (sub) {
    case 1: {
        CloseOpen(f);
        const char* name = NameAt(s, 4, n);
        const uint32_t size = n >= 4 ? static_cast<uint32_t>(GetBe16(d)) << 16 | GetBe16(d + 2) : 0;
        error = name && T5FT_OpenWrite(&f, size, name) ? FT_OK : FT_CREATE;
        f.crc = T5CRC32_INIT;
        break;
    }
    case 2: {
        if (f.mode != T5FT_WRITING) {
            error = FT_WRITE_NOFILE;
            break;
        }
        const uint32_t count = n >= 2 ? GetBe16(d) : 0;
        if (n < 2 || count > n - 2 || !T5FT_Write(&f, count, d + 2)) {
            f.failed = 1;
            error = FT_WRITE_FAILED;
            break;
        }
        f.crc = T5_Crc32(f.crc, d + 2, count);
        break;
    }
    case 3:
    case 6: {
        if (f.mode == T5FT_NONE) {
            error = FT_CLOSE_NOFILE;
            break;
        }
        const uint32_t crc = f.crc;
        if (!T5FT_Close(&f))
            error = FT_WRITE_FAILED;
        PutBe32(out, crc);
        outLen = 4;
        break;
    }
    case 4: {
        CloseOpen(f);
        uint32_t size = 0;
        const char* name = NameAt(s, 0, n);
        if (!name || !T5FT_OpenRead(&f, name, &size)) {
            error = FT_OPEN;
            break;
        }
        f.crc = T5CRC32_INIT;
        PutBe32(out, size);
        outLen = 4;
        break;
    }
    case 5: {
        if (f.mode != T5FT_READING) {
            error = FT_READ_NOFILE;
            break;
        }
        const uint32_t k = T5FT_Read(&f, READ_PIECE, out + 2);
        f.crc = T5_Crc32(f.crc, out + 2, k);
        PutBe16(out, static_cast<uint16_t>(k));
        outLen = 2 + k;
        break;
    }
    case 7: error = FT_OPENDIR; break;
    case 8: error = FT_DIRENTRY; break;
    case 9: error = FT_CLOSEDIR; break;
    case 10: {
        CloseOpen(f);
        const char* name = NameAt(s, 0, n);
        error = name && T5FT_Delete(name) ? FT_OK : FT_DELETE;
        break;
    }
    default: error = FT_BADCODE; break;
    }
    Answer(s, error, sub, out, outLen);
    T5CS_ReleaseQuestion(server, place);
}
