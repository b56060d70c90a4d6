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
#include "tests/tools/stdin_lines.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "serial/atcmd.h"
#include "serial/cellular.h"
#include "serial/modem.h"
#include "serial/sms.h"

int main(int argc, char** argv)
{
    if (!LoadSmsTableFile(argc, argv, "sms_link"))
        return 2;
    // The program's features enable SMS; slot 1 carries the cellular option.
    NV_EditorFeatures = 0x02;
    io_init[1] = 28431;
    SMS_Start();
    StdinLines in;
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
        if (!in.Poll())
            return 0;
        for (std::string line; in.Next(&line);)
            SmsToolRegisterCommand(line);
        usleep(1000);
    }
}
