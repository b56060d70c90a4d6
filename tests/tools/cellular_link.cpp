// Test tool: the cellular modem cycle on serial port 2 ("/dev/ttySP0" below PLC_ROOT, a
// pseudo-terminal whose other end plays the modem; PLC_CELLULAR_PORT=1 wires it), with the settings a GSM configuration gives
// it (APN and PIN from the arguments), carrying modem socket 0 as a client of HOST:PORT.
// Lines on standard input are hex bytes to send on the socket; standard output gets "ready",
// "context ADDRESS", "connected", "recv HEX" (bytes received, as they arrive), "reset" when
// the modem lost its initialisation, and "sent" when pending bytes went out.
// Usage: cellular_link HOST PORT APN [PIN]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <fcntl.h>

#include "core/plc.h"
#include "drivers/sci.h"
#include "serial/atcmd.h"
#include "serial/cellular.h"
#include "serial/modem.h"

namespace {

uint32_t Address(const char* text)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d);
    return a << 24 | b << 16 | c << 8 | d;
}

void Say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: cellular_link HOST PORT APN [PIN]\n");
        return 2;
    }
    // Port 2 is installed by the cycle itself, on a board that wires it (PLC_CELLULAR_PORT=1).
    io_init[1] = 28431;
    GsmConfigMarker = GSM_CONFIG_MARKER;
    AtConfigSet(AT_CFG_APN, argv[3], static_cast<uint16_t>(std::strlen(argv[3])));
    if (argc > 4)
        AtConfigSet(AT_CFG_PIN, argv[4], static_cast<uint16_t>(std::strlen(argv[4])));
    ModemConnRequest rq {Address(argv[1]), static_cast<uint16_t>(std::atoi(argv[2])), 0, MODEM_SOCK_CLIENT, {}};

    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    std::string input;
    static uint8_t out[1500];
    bool ready = false, context = false, connected = false, pending = false;
    for (;;) {
        ModemCycle();
        const bool r = CheckInit() != 0;
        if (r != ready)
            Say(r ? "ready" : "reset");
        ready = r;
        const bool c = (at_status.status & AT_ST_CONTEXT) != 0;
        if (c && !context)
            Say(std::string("context ") + at_status.ip);
        context = c;
        const bool up = ready && ModemDataConnRequest(&rq) == 0;
        if (up != connected)
            Say(up ? "connected" : "disconnected");
        connected = up;
        if (pending && socket_info_st[0].pending == 0)
            Say("sent");
        pending = socket_info_st[0].pending != 0;
        std::string hex;
        while (ModemCheckRecv(0) == 1) {
            char b[3];
            std::snprintf(b, sizeof b, "%02x", ModemDataRecv(0));
            hex += b;
        }
        if (!hex.empty())
            Say("recv " + hex);
        char buf[512];
        const ssize_t n = read(0, buf, sizeof buf);
        if (n == 0)
            return 0;
        if (n > 0)
            input.append(buf, static_cast<size_t>(n));
        size_t eol;
        while (connected && (eol = input.find('\n')) != std::string::npos) {
            const std::string line = input.substr(0, eol);
            input.erase(0, eol + 1);
            size_t len = 0;
            for (size_t i = 0; i + 1 < line.size() && len < sizeof out; i += 2)
                out[len++] = static_cast<uint8_t>(std::strtoul(line.substr(i, 2).c_str(), nullptr, 16));
            if (ModemDataSend(0, out, static_cast<uint32_t>(len), 1) != 0)
                Say("refused");
        }
        usleep(1000);
    }
}
