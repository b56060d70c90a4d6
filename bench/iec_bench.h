// Shared by the IEC benchmarks (their targets define BENCH_PYTHON and BENCH_SOURCE_DIR): the
// code builder run on an application's description, and a program image started as a download
// and a mode change start it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/util.h"
#include "iec/vm/t5vm.h"

namespace bench {

// The code builder's output for the description: `verb` "build" gives the compiled code, "image"
// the program image. Empty when it fails.
inline std::vector<uint8_t> IecBuild(const std::string& description, const char* verb)
{
    char tmpl[] = "/tmp/iec-bench-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir)
        return {};
    const std::string d = dir;
    std::ofstream(d + "/app.iec") << description;
    const std::string cmd = std::string(BENCH_PYTHON) + " " BENCH_SOURCE_DIR "/tools/ieccode.py " + verb + " " + d +
                            "/app.iec -o " + d + "/app.out";
    std::vector<uint8_t> out;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream f(d + "/app.out", std::ios::binary);
        out.assign(std::istreambuf_iterator<char>(f), {});
    }
    RemoveRoot(d);
    return out;
}

// Makes `image` the stored program and starts it from mode 0, as a download and a mode change do.
inline bool InstallProgram(const std::vector<uint8_t>& image)
{
    if (image.empty() || image.size() > sizeof ladder_bl.data)
        return false;
    SetPlcMode(MODE_IDLE);
    if (ValtrixRuntime)
        ValtrixStop();
    std::copy(image.begin(), image.end(), ladder_bl.data);
    ladder_bl.size = static_cast<uint32_t>(image.size());
    ladder_bl.check = crc16(image.data(), image.size());
    nv_get_features();
    LoadValtrix(ladder_bl.data);
    SetPlcMode(MODE_RUN);
    return SR(5) == MODE_RUN;
}

}  // namespace bench
