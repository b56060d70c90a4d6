#pragma once

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

// openat2 is there (an emulator may lack it, as the board's kernel does): only then does a
// resolution beneath a directory follow the links that stay inside it.
inline bool KernelResolvesBeneath()
{
    open_how how {};
    how.flags = O_PATH;
    how.resolve = RESOLVE_BENEATH;
    const long fd = syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
    if (fd >= 0)
        close(static_cast<int>(fd));
    return fd >= 0;
}
