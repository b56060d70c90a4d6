// Test tool: the SMS engine over the cellular modem cycle on serial port 2 ("/dev/ttySP0" below
// PLC_ROOT, PLC_CELLULAR_PORT=1 wires it), with a messaging table read from a file as a download
// would store it; the table's GSM record configures the modem.
// Lines on standard input: "R N V" writes register R N, "M N V" bit M N, "get R N" / "get M N"
// answer "R N V" / "M N V". Standard output gets "ready" once the modem is initialised.
// Usage: sms_link TABLE
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/hdisk.h"
#include "tests/tools/sms_table_file.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "serial/atcmd.h"
#include "serial/cellular.h"
#include "serial/modem.h"
#include "serial/sms.h"

namespace {

uint32_t Ref(const std::string& type, uint32_t n)
{
    return type == "M" ? plc_regions[REG_M].first + (n - 1) : plc_regions[REG_R].first + 16 * (n - 1);
}

}  // namespace

int main(int argc, char** argv)
{
    if (!LoadSmsTableFile(argc, argv, "sms_link"))
        return 2;
    // The program's features enable SMS; slot 1 carries the cellular option.
    NV_EditorFeatures = 0x02;
    io_init[1] = 28431;
    SMS_Start();
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    std::string input;
    bool ready = false;
    for (;;) {
        ModemCycle();
        SMS_Scanner();
        const bool r = CheckInit() != 0;
        if (r != ready) {
            std::printf("%s\n", r ? "ready" : "reset");
            std::fflush(stdout);
        }
        ready = r;
        char buf[512];
        const ssize_t n = read(0, buf, sizeof buf);
        if (n == 0)
            return 0;
        if (n > 0)
            input.append(buf, static_cast<size_t>(n));
        size_t eol;
        while ((eol = input.find('\n')) != std::string::npos) {
            std::istringstream line(input.substr(0, eol));
            input.erase(0, eol + 1);
            std::string a, type;
            uint32_t num = 0, v = 0;
            line >> a;
            if (a == "get") {
                line >> type >> num;
                uint16_t out = 0;
                PlcReg_Get(&out, Ref(type, num), type == "M" ? 1 : 16);
                std::printf("%s %u %u\n", type.c_str(), num, type == "M" ? out & 1u : out);
                std::fflush(stdout);
            } else {
                line >> num >> v;
                const uint16_t w = static_cast<uint16_t>(v);
                PlcReg_Set(Ref(a, num), &w, a == "M" ? 1 : 16);
            }
        }
        usleep(1000);
    }
}
