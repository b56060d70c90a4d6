// Test tool: the "AT$" modem's dialogue of the GSM manager on user port 1 ("/dev/ttySP4" below
// PLC_ROOT, a pseudo-terminal whose other end plays the modem), configured by the GSM record of a
// messaging table read from a file as a download would store it.
// Standard output gets "state N" at each change of the dialogue's state, "status N" at each change
// of its status code, "online" / "offline" as the online flag changes and "address TEXT" once the
// modem assigned one. A line "dial TEXT" on standard input sets the dial text and the dial flag.
// Usage: gsm_dialogue TABLE
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/hdisk.h"
#include "tests/tools/sms_table_file.h"
#include "core/plc.h"
#include "drivers/sci.h"
#include "serial/gsm.h"

int main(int argc, char** argv)
{
    if (!LoadSmsTableFile(argc, argv, "gsm_dialogue"))
        return 2;
    constexpr int kPort = 1;
    if (!SCI1_Init(kPort)) {
        std::fprintf(stderr, "no user port 1\n");
        return 2;
    }
    const uint8_t mode[6] = {9, 0, 3, 0, 0, 0x02};
    Vcomm_Drv[kPort].Open(kPort, mode);
    GSMGPRSInfo.port = kPort;
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    std::string input;
    int state = -1, status = -1, online = 0;
    bool address = false;
    for (;;) {
        GSMModemInit(kPort);
        const GSMGPRSInfo_St& g = GSMGPRSInfo;
        if (g.state != state)
            std::printf("state %d\n", state = g.state);
        if (g.status != status)
            std::printf("status %d\n", status = g.status);
        const int on = (g.flags_a & GSM_A_ONLINE) ? 1 : 0;
        if (on != online)
            std::printf("%s\n", (online = on) ? "online" : "offline");
        if (g.address[0] && !address)
            std::printf("address %.*s\n", static_cast<int>(sizeof g.address), g.address);
        address = g.address[0] != 0;
        std::fflush(stdout);
        char buf[256];
        const ssize_t n = read(0, buf, sizeof buf);
        if (n == 0)
            return 0;
        if (n > 0)
            input.append(buf, static_cast<size_t>(n));
        size_t eol;
        while ((eol = input.find('\n')) != std::string::npos) {
            const std::string line = input.substr(0, eol);
            input.erase(0, eol + 1);
            if (line.rfind("dial ", 0) == 0) {
                std::snprintf(GSMGPRSInfo.dial, sizeof GSMGPRSInfo.dial, "%s", line.c_str() + 5);
                GSMGPRSInfo.flags_a |= GSM_A_DIAL;
            }
        }
        usleep(1000);
    }
}
