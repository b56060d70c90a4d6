// FTP control text as the built-in FTP server reads it: arbitrary bytes cut into lines, each
// line's command and argument, PORT arguments and the names the argument would give, held
// exactly in buffers of the input's size so any read beyond them is caught; a name taken must
// stay inside drive A:.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "net/drive_a.h"
#include "net/ftp.h"

namespace {

bool Escapes(std::string_view path)
{
    if (path.empty() || path[0] != '/')
        return true;
    while (!path.empty()) {
        const size_t slash = path.find('/');
        const std::string_view seg = path.substr(0, slash);
        if (seg == "." || seg == ".." || seg.find('\\') != std::string_view::npos ||
            seg.find(':') != std::string_view::npos)
            return true;
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    size_t at = 0;
    while (at < size) {
        const char* nl = static_cast<const char*>(std::memchr(text + at, '\n', size - at));
        const size_t end = nl ? static_cast<size_t>(nl - text) : size;
        const std::vector<char> line(text + at, text + end);
        at = end + 1;
        std::span<const char> arg;
        const FtpCommandCode cmd = FtpParseCommand({line.data(), line.size()}, &arg);
        if (cmd > FTP_CMD_SIZE || arg.size() > line.size() ||
            (!arg.empty() && (arg.data() < line.data() || arg.data() + arg.size() > line.data() + line.size())))
            __builtin_trap();
        uint32_t address = 0;
        uint16_t port = 0;
        FtpParsePort(arg, &address, &port);
        for (const char* cwd : {"/", "/sub/dir"}) {
            char path[DRIVEA_PATH_MAX];
            if (FtpPath(cwd, arg, path, sizeof path) && (std::strlen(path) >= sizeof path || Escapes(path)))
                __builtin_trap();
        }
        DriveAEntry e {};
        const size_t n = std::min(arg.size(), sizeof e.name - 1);
        if (n)
            std::memcpy(e.name, arg.data(), n);
        e.size = static_cast<uint32_t>(size);
        e.month = static_cast<uint32_t>(size % 15);
        char list[DRIVEA_PATH_MAX + 80];
        if (FtpListLine(e, list, sizeof list) >= sizeof list)
            __builtin_trap();
    }
    return 0;
}
