// What an installation medium brings as text: the update package's script and the MAC-address
// pool. Every script line that is let through must be one of the allowed forms, with each name
// quoted and free of anything a shell would read as more than a name.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> lines;
    std::string why;
    const bool ok = InstallScriptCheck(reinterpret_cast<const char*>(data), size, lines, why);
    if (!ok && why.empty())
        __builtin_trap();
    for (const std::string& line : lines) {
        if (line.size() > 400 || line.find_first_of(";&|$`<>\"\\\n\r*?~") != std::string::npos)
            __builtin_trap();
        const std::string verb = line.substr(0, line.find(' '));
        if (verb != "cp" && verb != "mv" && verb != "rm" && verb != "mkdir" && verb != "chmod" && verb != "ln" &&
            verb != "sync")
            __builtin_trap();
        // Every quoted name lies below one of the places an update may change.
        for (size_t q = line.find('\''); q != std::string::npos; q = line.find('\'', line.find('\'', q + 1) + 1)) {
            const size_t end = line.find('\'', q + 1);
            if (end == std::string::npos)
                __builtin_trap();
            const std::string name = line.substr(q + 1, end - q - 1);
            if (name.find("..") != std::string::npos || name.find('\'') != std::string::npos ||
                (name.rfind("/dev/shm/update/", 0) && name.rfind("/mnt/rwfs/", 0) && name.rfind("/mnt/firm/", 0) &&
                 name.rfind("/mnt/cfg/", 0) && name.rfind("/mnt/USB/", 0)))
                __builtin_trap();
        }
    }
    if (size >= 17) {
        uint8_t mac[6];
        char text[18];
        std::memcpy(text, data, 17);
        text[17] = 0;
        convert_MACSTR_MACINT(text, mac);
    }
    return 0;
}
