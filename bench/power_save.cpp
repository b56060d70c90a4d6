// Time of the power-fail save (the register file, the battery-backed block and the shutdown
// marker, each replaced whole and synced) against one plain write + fsync of the same number of
// bytes to the same medium in the same run: the medium's own limit.
// Usage: bench_power_save [iterations] [directory]   (the directory decides the medium; /tmp default)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/system.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace

int main(int argc, char** argv)
{
    int iterations = argc > 1 ? std::atoi(argv[1]) : 50;
    std::string base = argc > 2 ? argv[2] : "/tmp";
    std::string root = base + "/plc-bench-XXXXXX";
    if (!mkdtemp(root.data()))
        return 1;
    setenv("PLC_ROOT", root.c_str(), 1);
    unsetenv("PLC_BOARD");

    GPIOInit();
    LoadProgram();
    AutoLoadRegisters();  // creates the register and battery-backed files
    for (uint32_t i = 0; i < PLC_REG_SIZE; ++i)
        plc_reg[i] = static_cast<uint8_t>(i * 7);

    const size_t bytes = 8 + PLC_REG_SIZE + PLC_BBRAM_SIZE + 17;
    std::vector<uint8_t> raw(bytes, 0x5A);
    std::string raw_path = root + "/raw.bin";

    double save = 0, plain = 0;
    for (int i = 0; i < iterations; ++i) {
        auto t0 = Clock::now();
        AutoSaveRegisters();
        CreateSavedFile();
        auto t1 = Clock::now();
        int fd = open(raw_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || write(fd, raw.data(), raw.size()) != static_cast<ssize_t>(raw.size()) || fsync(fd) != 0)
            return 1;
        close(fd);
        auto t2 = Clock::now();
        save += Seconds(t0, t1);
        plain += Seconds(t1, t2);
    }
    std::printf("power-fail save: %.3f ms (%zu bytes in 3 files, replaced whole and synced)\n",
                1000 * save / iterations, bytes);
    std::printf("one write + fsync of %zu bytes: %.3f ms\n", bytes, 1000 * plain / iterations);
    std::printf("ratio save / plain write: %.2f (%d iterations, medium of %s)\n", save / plain, iterations,
                base.c_str());
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
