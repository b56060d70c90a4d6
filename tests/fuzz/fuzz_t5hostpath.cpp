// Names an IEC application gives its file functions, resolved to host paths: whatever the name,
// the path lies inside the board root and holds no "." or ".." component left to resolve.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "iec/comm/t5file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string name(reinterpret_cast<const char*>(data), size);
    name = name.substr(0, name.find('\0'));
    const std::string host = T5File_HostPath(name.c_str());
    const char* env = std::getenv("PLC_ROOT");
    const std::string root = env && *env ? env : "board-root";
    if (host.compare(0, root.size(), root) != 0 || (host.size() > root.size() && host[root.size()] != '/'))
        std::abort();
    const std::string rest = host.substr(root.size()) + "/";
    if (rest.find("/../") != std::string::npos || rest.find("/./") != std::string::npos)
        std::abort();
    return 0;
}
