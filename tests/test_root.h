// A scratch board root for one test process.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

class ScratchRoot {
public:
    ScratchRoot()
    {
        char tmpl[] = "/tmp/plc-test-XXXXXX";
        const char* d = mkdtemp(tmpl);
        path_ = d ? d : "/tmp/plc-test";
        setenv("PLC_ROOT", path_.c_str(), 1);
        unsetenv("PLC_BOARD");
    }
    ~ScratchRoot()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Installs a hand-driven monotonic clock for the test.
struct FakeClock {
    static inline uint64_t ns = 1'000'000'000ull;
    static uint64_t Now() { return ns; }
    static void AdvanceTicks(uint64_t ticks) { ns += ticks * 100'000ull; }  // 100-us ticks
    static void AdvanceMs(uint64_t ms) { ns += ms * 1'000'000ull; }
};
