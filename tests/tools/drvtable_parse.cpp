// Checks each entry of a protocol-driver table file as the controller's start does and prints
// what it read, one JSON object per entry, so that a Python test can hold it against the table
// builder's own reading.
//
//     drvtable_parse FILE

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/util.h"
#include "serial/promgr.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: drvtable_parse FILE\n");
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    const std::vector<uint8_t> t((std::istreambuf_iterator<char>(f)), {});
    if (t.size() < PMGR_TABLE_MIN) {
        std::printf("{\"table\":false}\n");
        return 0;
    }
    const uint32_t size = std::min<uint32_t>(GetLe32(t.data()), static_cast<uint32_t>(t.size()));
    const uint32_t count = GetLe32(t.data() + 8), format = GetLe32(t.data() + 12);
    for (uint32_t i = 0; i < count && i < PMGR_DRIVERS; ++i) {
        PmgrEntry e;
        if (!PMGR_ParseEntry(t.data(), size, format, static_cast<int>(i), e)) {
            std::printf("{\"entry\":%u,\"valid\":false}\n", i);
            continue;
        }
        std::printf("{\"entry\":%u,\"valid\":true,\"image_bytes\":%u,\"version\":%u,\"split\":%u,\"port\":%u,"
                    "\"baud\":%u,\"poll\":%u,\"mode\":%u,\"retries\":%u,\"retry_delay\":%u,\"devices\":%u,"
                    "\"messages\":%u}\n",
                    i, e.image_end - e.image_start, e.version, e.split, e.port_byte, e.baud, e.poll_period,
                    e.port_mode, e.retries, e.retry_delay, e.device_count, e.message_count);
    }
    return 0;
}
