// Test tools that run the messaging engines take the downloaded table from a file, as a
// download leaves it in its block.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/hdisk.h"
#include "core/plc_regs.h"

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

// The register commands of these tools: "R N V" writes register R N, "M N V" bit M N, "get R N" /
// "get M N" answer "R N V" / "M N V" on standard output. false for any other line.
inline bool SmsToolRegisterCommand(const std::string& text)
{
    std::istringstream line(text);
    std::string a, type;
    uint32_t num = 0, v = 0;
    line >> a;
    auto ref = [](const std::string& t, uint32_t n) {
        return t == "M" ? plc_regions[REG_M].first + (n - 1) : plc_regions[REG_R].first + 16 * (n - 1);
    };
    if (a == "get") {
        line >> type >> num;
        uint16_t out = 0;
        PlcReg_Get(&out, ref(type, num), type == "M" ? 1 : 16);
        std::printf("%s %u %u\n", type.c_str(), num, type == "M" ? out & 1u : out);
        std::fflush(stdout);
        return true;
    }
    if (a != "R" && a != "M")
        return false;
    line >> num >> v;
    const uint16_t w = static_cast<uint16_t>(v);
    PlcReg_Set(ref(a, num), &w, a == "M" ? 1 : 16);
    return true;
}
