// Test tool: the SMS transport of modems that answer "AT$" commands, on user port 2
// ("/dev/ttySP4" below PLC_ROOT), with a messaging table read from a file as a download would
// store it. Nothing in the controller starts this transport; the tool runs it: the stored
// messages are read, applied and deleted over and over, and lines on standard input drive the
// rest: "send NUMBER TEXT" sends one message and answers "sent R" with TransmitSMS's result,
// "get R N" / "get M N" answer "R N V" / "M N V". Standard output gets "ready" once started.
// Usage: sms_enfora TABLE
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
#include "tests/tools/stdin_lines.h"

namespace {

constexpr int kPort = 1;
constexpr uint8_t kMode[6] = {9, 0, 3, 0, 0, 1};  // 115200 baud, 8N1, no protocol of its own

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
    StdinLines in;
    std::string number, text;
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
        if (!in.Poll())
            return 0;
        for (std::string line; in.Next(&line);) {
            if (line.rfind("send ", 0) == 0) {
                std::istringstream words(line.substr(5));
                words >> number;
                std::getline(words >> std::ws, text);
                asked = true;
            } else {
                SmsToolRegisterCommand(line);
            }
        }
        usleep(1000);
    }
}
