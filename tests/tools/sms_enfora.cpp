// Test tool: the SMS transport of modems that answer "AT$" commands, on user port 2
// ("/dev/ttySP4" below PLC_ROOT), with a messaging table read from a file as a download would
// store it. Nothing in the controller starts this transport; the tool runs it: the stored
// messages are read, applied and deleted over and over, and lines on standard input drive the
// rest: "send NUMBER TEXT" sends one message and answers "sent R" with TransmitSMS's result,
// "get R N" / "get M N" answer "R N V" / "M N V". Standard output gets "ready" once started.
// Usage: sms_enfora TABLE
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "core/hdisk.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "drivers/sci.h"
#include "serial/sms.h"
#include "tests/tools/sms_table_file.h"

namespace {

constexpr int kPort = 1;
constexpr uint8_t kMode[6] = {9, 0, 3, 0, 0, 1};  // 115200 baud, 8N1, no protocol of its own

uint32_t Ref(const std::string& type, uint32_t n)
{
    return type == "M" ? plc_regions[REG_M].first + (n - 1) : plc_regions[REG_R].first + 16 * (n - 1);
}

}  // namespace

int main(int argc, char** argv)
{
    if (!LoadSmsTableFile(argc, argv, "sms_enfora"))
        return 2;
    NV_EditorFeatures = 0x02;
    io_init[1] = 0;
    SMS_Start();
    SCI1_Init(kPort);
    if (!Vcomm_Drv[kPort].Open || !Vcomm_Drv[kPort].Open(kPort, kMode) || !CommInit(kPort)) {
        std::fprintf(stderr, "sms_enfora: user port 2 cannot be opened\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    std::string input, number, text;
    bool asked = false, sending = false;
    for (;;) {
        // One transport, one command at a time: a send waits for the end of a pass of the lists.
        if (sending) {
            if (const int r = TransmitSMS(number.c_str(), text.c_str())) {
                std::printf("sent %d\n", r);
                std::fflush(stdout);
                sending = false;
            }
        } else if (ReceiveSMSEnfora() == 1 && asked) {
            asked = false;
            sending = true;
        }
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
            uint32_t num = 0;
            line >> a;
            if (a == "get") {
                line >> type >> num;
                uint16_t out = 0;
                PlcReg_Get(&out, Ref(type, num), type == "M" ? 1 : 16);
                std::printf("%s %u %u\n", type.c_str(), num, type == "M" ? out & 1u : out);
                std::fflush(stdout);
            } else if (a == "send") {
                line >> number;
                std::getline(line >> std::ws, text);
                asked = true;
            }
        }
        usleep(1000);
    }
}
