/*
 * Gives the HTTP and FTP servers file access on the card mounted under kMount. Each call opens the
 * card's root afresh and reaches the target, or its parent, with Board_OpenBeneath or
 * Board_OpenParentBeneath, then acts through the *at system calls on that descriptor. Every path
 * operation here, except DriveA_Resolve, first checks MediumThere, and errno is mapped to the
 * header's status values by Status. DriveAFile and DriveAList carry an open descriptor or DIR
 * between calls, and opening into a handle first closes whatever it held.
 */
#include "net/drive_a.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "board/board.h"
#include "core/fx_api.h"

namespace {

constexpr const char* kMount = "/mnt/USB0";

// A descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    // Copies are deleted so the descriptor is closed exactly once, when the owning Fd leaves
    // scope.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// The card's root directory: every name is resolved beneath it, so that no link on the card
// leads a server to a file outside (Board_OpenBeneath).
int OpenRoot() { return open(Board_Path(std::string(kMount) + "/").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }

// The directory holding path's last component, resolved beneath the card's root.
int OpenParent(const char* path, const char** last)
{
    // The root descriptor closes on return; the parent descriptor returned is the caller's to
    // close, and every caller here wraps it in an Fd.
    const Fd root(OpenRoot());
    return root.fd < 0 ? -1 : Board_OpenParentBeneath(root.fd, path, last);
}

// Any errno not listed, such as EACCES or EEXIST, becomes DRIVEA_ACCESS_ERROR; ELOOP, raised when
// O_NOFOLLOW meets a link, becomes DRIVEA_INVALID_PATH.
uint32_t Status(int err)
{
    switch (err) {
    case ENOENT: return DRIVEA_NOT_FOUND;
    case EISDIR: return DRIVEA_NOT_A_FILE;
    case ENOTDIR:
    case ENAMETOOLONG:
    case EXDEV:
    case ELOOP: return DRIVEA_INVALID_PATH;
    default: return DRIVEA_ACCESS_ERROR;
    }
}

// The card is mounted when a server first names it, and found gone once pulled, as for every
// other user of drive A:.
bool MediumThere()
{
    char mount[512];
    // Only a result of 1 counts as present; the mount buffer is not read afterwards.
    return MountDrive(0, mount) == 1;
}

void Fill(DriveAEntry& e, const struct stat& st)
{
    // Directories report size 0; the time is converted as local time, with tm_year counted from
    // 1900 and tm_mon from 0.
    e.attributes = S_ISDIR(st.st_mode) ? DRIVEA_DIRECTORY : 0;
    e.size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint32_t>(st.st_size);
    struct tm t {};
    const time_t when = st.st_mtime;
    localtime_r(&when, &t);
    e.year = static_cast<uint32_t>(t.tm_year + 1900);
    e.month = static_cast<uint32_t>(t.tm_mon + 1);
    e.day = static_cast<uint32_t>(t.tm_mday);
    e.hour = static_cast<uint32_t>(t.tm_hour);
    e.minute = static_cast<uint32_t>(t.tm_min);
}

}  // namespace

bool DriveA_Resolve(const char* cwd, const char* name, char* out, size_t out_size)
{
    // Emptying out first means every false return leaves it empty, provided there is room for one
    // byte.
    if (out_size)
        out[0] = '\0';
    if (!name || !cwd || out_size < 2)
        return false;
    // Trace: cwd "/logs" and name "a//b.txt" join to "/logs/a//b.txt"; the empty segments are
    // skipped, giving "/logs/a/b.txt".
    std::string joined = name[0] == '/' ? std::string(name) : std::string(cwd) + "/" + name;
    std::string result;
    size_t k = 0;
    while (k <= joined.size()) {
        const size_t slash = joined.find('/', k);
        const size_t end = slash == std::string::npos ? joined.size() : slash;
        const std::string seg = joined.substr(k, end - k);
        k = end + 1;
        if (seg.empty())
            continue;
        // Dot segments are rejected rather than folded, so "a/../b" fails even though it would
        // stay inside the drive.
        if (seg == "." || seg == "..")
            return false;
        for (const char c : seg)
            if (static_cast<unsigned char>(c) < 32 || c == 127 || c == '\\' || c == '%' || c == ':')
                return false;
        result += "/" + seg;
    }
    // A name made only of slashes, such as "///", yields "/".
    if (result.empty())
        result.push_back('/');
    // The terminating NUL needs room too: "/a/b" needs out_size of at least 5.
    if (result.size() + 1 > out_size)
        return false;
    std::memcpy(out, result.c_str(), result.size() + 1);
    return true;
}

uint32_t DriveA_Open(const char* path, DriveAFile& f)
{
    if (!MediumThere())
        return DRIVEA_MEDIA_NOT_OPEN;
    // Once closed, f stays closed if the open below fails.
    DriveA_Close(f);
    const Fd root(OpenRoot());
    // O_NONBLOCK stops a FIFO from blocking the open, and the S_ISREG check below then rejects it.
    const int fd = root.fd < 0 ? -1 : Board_OpenBeneath(root.fd, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return Status(errno);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return DRIVEA_NOT_A_FILE;
    }
    f.fd = fd;
    f.size = static_cast<uint32_t>(st.st_size);
    return DRIVEA_SUCCESS;
}

uint32_t DriveA_Create(const char* path, DriveAFile& f, bool append)
{
    if (!MediumThere())
        return DRIVEA_MEDIA_NOT_OPEN;
    DriveA_Close(f);
    const char* last = nullptr;
    const Fd dir(OpenParent(path, &last));
    if (dir.fd < 0)
        return Status(errno);
    // Without append, O_TRUNC empties an existing file; f.size starts at 0 even when appending, so
    // it counts only the bytes written through this handle.
    const int fd =
        openat(dir.fd, last, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC), 0640);
    if (fd < 0)
        return Status(errno);
    f.fd = fd;
    f.size = 0;
    return DRIVEA_SUCCESS;
}

uint32_t DriveA_Read(DriveAFile& f, void* buffer, uint32_t size, uint32_t* count)
{
    *count = 0;
    if (f.fd < 0)
        return DRIVEA_NOT_OPEN;
    // A single read may return fewer than size bytes; a return of 0 is reported as
    // DRIVEA_END_OF_FILE with count 0.
    const ssize_t n = read(f.fd, buffer, size);
    if (n < 0)
        return Status(errno);
    if (n == 0)
        return DRIVEA_END_OF_FILE;
    *count = static_cast<uint32_t>(n);
    return DRIVEA_SUCCESS;
}

uint32_t DriveA_Write(DriveAFile& f, const void* data, uint32_t length)
{
    if (f.fd < 0)
        return DRIVEA_NOT_OPEN;
    const auto* p = static_cast<const uint8_t*>(data);
    // Loops until every byte is written and retries on EINTR; a zero return counts as an error so
    // the loop cannot spin, and bytes written before a failure stay counted in f.size.
    while (length > 0) {
        const ssize_t n = write(f.fd, p, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return DRIVEA_ACCESS_ERROR;
        p += n;
        length -= static_cast<uint32_t>(n);
        f.size += static_cast<uint32_t>(n);
    }
    return DRIVEA_SUCCESS;
}

uint32_t DriveA_Sync(DriveAFile& f)
{
    if (f.fd < 0)
        return DRIVEA_NOT_OPEN;
    return fsync(f.fd) == 0 ? DRIVEA_SUCCESS : DRIVEA_ACCESS_ERROR;
}

void DriveA_Close(DriveAFile& f)
{
    if (f.fd >= 0)
        close(f.fd);
    // Resetting to -1 makes a second close a no-op and makes Read and Write answer
    // DRIVEA_NOT_OPEN.
    f.fd = -1;
}

uint32_t DriveA_Delete(const char* path)
{
    if (!MediumThere())
        return DRIVEA_MEDIA_NOT_OPEN;
    const char* last = nullptr;
    const Fd dir(OpenParent(path, &last));
    struct stat st {};
    // Because of AT_SYMLINK_NOFOLLOW, a link to a directory is examined as a link, so it is
    // unlinked rather than refused.
    if (dir.fd < 0 || fstatat(dir.fd, last, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Status(errno);
    if (S_ISDIR(st.st_mode))
        return DRIVEA_NOT_A_FILE;
    return unlinkat(dir.fd, last, 0) == 0 ? DRIVEA_SUCCESS : Status(errno);
}

uint32_t DriveA_Rename(const char* from, const char* to)
{
    if (!MediumThere())
        return DRIVEA_MEDIA_NOT_OPEN;
    const char* from_last = nullptr;
    const char* to_last = nullptr;
    const Fd from_dir(OpenParent(from, &from_last));
    if (from_dir.fd < 0)
        return Status(errno);
    const Fd to_dir(OpenParent(to, &to_last));
    if (to_dir.fd < 0)
        return Status(errno);
    return renameat(from_dir.fd, from_last, to_dir.fd, to_last) == 0 ? DRIVEA_SUCCESS : Status(errno);
}

uint32_t DriveA_DirCreate(const char* path)
{
    if (!MediumThere())
        return DRIVEA_MEDIA_NOT_OPEN;
    const char* last = nullptr;
    const Fd dir(OpenParent(path, &last));
    if (dir.fd < 0)
        return Status(errno);
    return mkdirat(dir.fd, last, 0750) == 0 ? DRIVEA_SUCCESS : Status(errno);
}

uint32_t DriveA_DirDelete(const char* path)
{
    if (!MediumThere())
        return DRIVEA_MEDIA_NOT_OPEN;
    // The root itself is refused before any lookup.
    if (std::strcmp(path, "/") == 0)
        return DRIVEA_ACCESS_ERROR;
    const char* last = nullptr;
    const Fd dir(OpenParent(path, &last));
    if (dir.fd < 0)
        return Status(errno);
    return unlinkat(dir.fd, last, AT_REMOVEDIR) == 0 ? DRIVEA_SUCCESS : Status(errno);
}

uint32_t DriveA_Info(const char* path, DriveAEntry& e)
{
    if (!MediumThere())
        return DRIVEA_MEDIA_NOT_OPEN;
    struct stat st {};
    const char* last = nullptr;
    // A path made only of slashes, including the empty string, names the root, which has no parent
    // to look in.
    if (std::strspn(path, "/") == std::strlen(path)) {
        const Fd root(OpenRoot());
        if (root.fd < 0 || fstat(root.fd, &st) != 0)
            return Status(errno);
    } else {
        const Fd dir(OpenParent(path, &last));
        if (dir.fd < 0 || fstatat(dir.fd, last, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return Status(errno);
    }
    // Links, devices and other kinds are reported as absent, matching the entries that
    // DriveA_ListNext skips.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
        return DRIVEA_NOT_FOUND;
    e = {};
    const char* base = std::strrchr(path, '/');
    std::snprintf(e.name, sizeof e.name, "%s", base ? base + 1 : path);
    Fill(e, st);
    return DRIVEA_SUCCESS;
}

uint32_t DriveA_ListStart(const char* path, DriveAList& l)
{
    // Any earlier listing is closed first; on failure l.dir stays null.
    DriveA_ListEnd(l);
    if (!MediumThere())
        return DRIVEA_MEDIA_NOT_OPEN;
    const Fd root(OpenRoot());
    const int fd = root.fd < 0 ? -1 : Board_OpenBeneath(root.fd, path, O_RDONLY | O_DIRECTORY);
    DIR* d = fd < 0 ? nullptr : fdopendir(fd);
    if (!d) {
        // errno is saved because the close below may change it.
        const int err = errno;
        if (fd >= 0)
            close(fd);
        return Status(err);
    }
    l.dir = d;
    std::snprintf(l.path, sizeof l.path, "%s", path);
    return DRIVEA_SUCCESS;
}

uint32_t DriveA_ListNext(DriveAList& l, DriveAEntry& e)
{
    if (!l.dir)
        return DRIVEA_END_OF_FILE;
    while (dirent* d = readdir(static_cast<DIR*>(l.dir))) {
        // Skips "." and "..", then below any entry that has vanished or is neither a directory nor
        // a regular file.
        if (d->d_name[0] == '.' && (d->d_name[1] == '\0' || (d->d_name[1] == '.' && d->d_name[2] == '\0')))
            continue;
        struct stat st {};
        if (fstatat(dirfd(static_cast<DIR*>(l.dir)), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)))
            continue;
        e = {};
        std::snprintf(e.name, sizeof e.name, "%s", d->d_name);
        Fill(e, st);
        return DRIVEA_SUCCESS;
    }
    // Reaching the end, or a readdir error, closes the handle, so the caller need not call
    // DriveA_ListEnd.
    DriveA_ListEnd(l);
    return DRIVEA_END_OF_FILE;
}

void DriveA_ListEnd(DriveAList& l)
{
    if (l.dir)
        closedir(static_cast<DIR*>(l.dir));
    l.dir = nullptr;
}

bool DriveA_FreeBytes(uint64_t* bytes)
{
    *bytes = 0;
    uint32_t kb = 0;
    // Drive 0 is the same drive MediumThere mounts.
    Cf_Media.drive = 0;
    if (!MediumThere() || _fxe_media_space_available(&Cf_Media, &kb) != FX_SUCCESS)
        return false;
    *bytes = uint64_t {kb} * 1024;
    return true;
}
