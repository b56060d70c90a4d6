// The simulated SD card the card-file fuzz targets write their inputs on.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "board/board.h"

namespace fuzzcard {

// The card's directory, made (and announced) on the first call.
inline const std::string& Card()
{
    static const std::string card = [] {
        Board_Init();
        std::filesystem::create_directories(Board_Path("/sys/block/mmcblk0"));
        std::string dir = Board_Path("/dev/mmcblk0p1");
        std::filesystem::create_directories(dir);
        return dir;
    }();
    return card;
}

// A file of the card with the given bytes; false when it could not be written.
inline bool Put(const char* name, const uint8_t* data, size_t size)
{
    std::FILE* f = std::fopen((Card() + "/" + name).c_str(), "wb");
    if (!f)
        return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

}  // namespace fuzzcard
