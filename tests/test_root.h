// A scratch board root for one test process.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "board/board.h"

// The board reads the new root at once, so blocks and files a driver holds from an earlier
// test of the same process show this root's; the one before comes back at the end.
class ScratchRoot {
public:
    ScratchRoot()
    {
        if (const char* before = std::getenv("PLC_ROOT"))
            before_ = before;
        char tmpl[] = "/tmp/plc-test-XXXXXX";
        const char* d = mkdtemp(tmpl);
        path_ = d ? d : "/tmp/plc-test";
        setenv("PLC_ROOT", path_.c_str(), 1);
        unsetenv("PLC_BOARD");
        Board_Init();
    }
    ~ScratchRoot()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        if (before_.empty())
            unsetenv("PLC_ROOT");
        else
            setenv("PLC_ROOT", before_.c_str(), 1);
    }
    ScratchRoot(const ScratchRoot&) = delete;
    ScratchRoot& operator=(const ScratchRoot&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string before_;
};

// Installs a hand-driven monotonic clock for the test.
struct FakeClock {
    static constexpr uint64_t kPowerUpNs = 1'000'000'000ull;
    static inline uint64_t ns = kPowerUpNs;
    static uint64_t Now() { return ns; }
    static void AdvanceTicks(uint64_t ticks) { ns += ticks * 100'000ull; }  // 100-us ticks
    static void AdvanceMs(uint64_t ms) { ns += ms * 1'000'000ull; }
};
