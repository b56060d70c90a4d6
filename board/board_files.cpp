/*
 * Opens files through a root directory descriptor so that a relative path cannot lead outside that
 * root. Board_OpenBeneath tries openat2 with RESOLVE_BENEATH and no magic links. The first ENOSYS
 * sets a process-wide flag, and from then on every call goes to WalkBeneath, which opens one
 * component at a time with O_NOFOLLOW and refuses "..". Board_OpenParentBeneath splits off the
 * last component and opens its parent by the same route. Board_ForgetOpenat2 sets or clears the
 * flag.
 */
#include "board/board.h"

#include <cerrno>
#include <climits>
#include <string>
#include <cstring>
#include <fcntl.h>
#include <linux/limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Kernels before 5.6 (the board's among them) and some emulators lack openat2; then the path is
// walked a component at a time and no link is followed at all.
bool g_no_openat2 = false;

// Works on a dup of root_fd so the caller's descriptor is never closed. Each directory descriptor
// is closed as soon as the next one is opened.
int WalkBeneath(int root_fd, const char* rel, int flags, unsigned mode)
{
    int dir = dup(root_fd);
    if (dir < 0)
        return -1;
    const char* p = rel;
    while (*p == '/')
        ++p;
    if (!*p) {
        // The root itself: asked for again by its own descriptor.
        const int fd = openat(dir, ".", flags, mode);
        close(dir);
        return fd;
    }
    while (true) {
        const char* slash = std::strchr(p, '/');
        const size_t n = slash ? static_cast<size_t>(slash - p) : std::strlen(p);
        char seg[NAME_MAX + 1];
        // A component that does not fit seg fails with ENAMETOOLONG before it is copied. A ".."
        // component fails with EXDEV.
        if (n > NAME_MAX || (n == 2 && p[0] == '.' && p[1] == '.')) {
            close(dir);
            errno = n > NAME_MAX ? ENAMETOOLONG : EXDEV;
            return -1;
        }
        std::memcpy(seg, p, n);
        seg[n] = '\0';
        const char* rest = slash ? slash : p + n;
        while (*rest == '/')
            ++rest;
        // Only the last component gets the caller's flags. Trailing slashes are skipped, so "a/b/"
        // opens b, and with O_NOFOLLOW a final symlink fails instead of being followed.
        if (!*rest) {
            const int fd = openat(dir, seg, flags | O_NOFOLLOW, mode);
            // close may overwrite errno, so openat's errno is kept and restored.
            const int err = errno;
            close(dir);
            errno = err;
            return fd;
        }
        const int next = openat(dir, seg, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        close(dir);
        if (next < 0) {
            errno = err;
            return -1;
        }
        dir = next;
        p = rest;
    }
}

}  // namespace

int Board_OpenBeneath(int root_fd, const char* rel, int flags, unsigned mode)
{
    if (root_fd < 0 || !rel) {
        errno = EINVAL;
        return -1;
    }
    if (!g_no_openat2) {
        open_how how {};
        how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
        // openat2 refuses a nonzero mode without O_CREAT, so the mode is only passed along with
        // it.
        how.mode = (flags & O_CREAT) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const char* p = rel;
        // RESOLVE_BENEATH refuses absolute paths, so leading slashes are dropped, and an empty
        // remainder opens the root itself as ".".
        while (*p == '/')
            ++p;
        const long fd = syscall(SYS_openat2, root_fd, *p ? p : ".", &how, sizeof how);
        // Only ENOSYS falls through to the walk; any other failure is the caller's result.
        if (fd >= 0 || errno != ENOSYS)
            return static_cast<int>(fd);
        g_no_openat2 = true;
    }
    return WalkBeneath(root_fd, rel, flags | O_CLOEXEC, mode);
}

int Board_OpenParentBeneath(int root_fd, const char* rel, const char** last)
{
    const char* end = rel + std::strlen(rel);
    while (end > rel && end[-1] == '/')
        --end;
    const char* base = end;
    while (base > rel && base[-1] != '/')
        --base;
    *last = base;
    // Rejects an empty last component, "." and "..". For example, "logs/x.txt" sets *last to
    // "x.txt" and opens "logs", while "x.txt" opens the root itself.
    if (base == end || std::strchr(base, '/') || (end - base == 2 && base[0] == '.' && base[1] == '.') ||
        (end - base == 1 && base[0] == '.')) {
        errno = EINVAL;
        return -1;
    }
    const std::string parent(rel, static_cast<size_t>(base - rel));
    return Board_OpenBeneath(root_fd, parent.c_str(), O_PATH | O_DIRECTORY, 0);
}

void Board_ForgetOpenat2(bool forget) { g_no_openat2 = forget; }
