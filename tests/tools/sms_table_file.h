// Test tools that run the messaging engines take the downloaded table from a file, as a
// download leaves it in its block.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/hdisk.h"

// Loads the table named on the command line; prints why and returns false when it cannot.
inline bool LoadSmsTableFile(int argc, char** argv, const char* tool)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s TABLE\n", tool);
        return false;
    }
    std::ifstream f(argv[1], std::ios::binary);
    const std::vector<uint8_t> table((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (table.empty() || table.size() > sms_table_bl.capacity) {
        std::fprintf(stderr, "bad table\n");
        return false;
    }
    std::memcpy(sms_table_bl.data, table.data(), table.size());
    sms_table_bl.size = static_cast<uint32_t>(table.size());
    sms_table_bl.check = crc16(table.data(), table.size());
    return true;
}
