// Result lines of a modem of the "AT$" family that says anything, read by the GSM manager's
// dialogue after the commands whose answers it parses (the operator list with a configured
// operator name, the signal report, the assigned address), arriving over user port 1 (driver in
// intercept mode) in two pieces. The operator code and the address must stay inside their texts,
// with their NUL, and the dialogue in one of its states.
// Input: byte 0 picks the command, byte 1 splits the answer, the rest is the answer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "core/hdisk.h"
#include "core/timer.h"
#include "drivers/sci.h"
#include "serial/cellular.h"
#include "serial/gsm.h"

namespace {

constexpr int kPort = 1;
// Operator search, signal report, address.
constexpr uint8_t kStates[] = {7, 8, 24};

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_gsm_result: %s\n", what);
        std::abort();
    }
}

void Put32(std::vector<uint8_t>& t, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        t[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A messaging table of a header, the string area ("18501" and the operator name after it) and
// the GSM record naming the operator and the signal-report register.
void LoadTable()
{
    const std::string area = "18501TESTNET";
    std::vector<uint8_t> t(100 + area.size() + 96);
    Put32(t, 0, static_cast<uint32_t>(t.size()));
    Put32(t, 4, 0x534D5631);
    Put32(t, 44, static_cast<uint32_t>(area.size()));
    std::memcpy(&t[100], area.data(), area.size());
    const size_t r = 100 + area.size();
    Put32(t, r, GSM_CONFIG_MARKER);
    t[r + 4] = 0x01;
    t[r + 6] = 0x04;  // an operator name follows the local port text
    t[r + 32] = 0;
    t[r + 34] = 5;
    Put32(t, r + 44, 1024 + 16 * 10);
    std::memcpy(sms_table_bl.data, t.data(), t.size());
    sms_table_bl.size = static_cast<uint32_t>(t.size());
    sms_table_bl.check = 0x1234;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool started = false;
    if (!started) {
        Vcomm_Drv[kPort].OpenMode->protocol = 2;
        Vcomm_Drv[kPort].SetIntrcpt(1);
        LoadTable();
        started = true;
    }
    if (size < 2)
        return 0;
    uint8_t drop;
    while (Vcomm_Drv[kPort].DrainTx(&drop)) {
    }
    Vcomm_Drv[kPort].FlushRx(kPort);
    GsmDialogueReset();
    GSMGPRSInfo.address[0] = 0;
    GSMGPRSInfo.operator_code[0] = 0;
    GSMGPRSParmInit();
    GSMGPRSOprtor();
    GSMGPRSInfo.state = kStates[data[0] % std::size(kStates)];
    GSMModemInit(kPort);
    const uint8_t* answer = data + 2;
    const size_t n = size - 2;
    const size_t cut = n ? data[1] % (n + 1) : 0;
    const size_t pieces[2][2] = {{0, cut}, {cut, n}};
    for (const auto& p : pieces) {
        for (size_t i = p[0]; i < p[1]; ++i)
            Vcomm_Drv[kPort].StuffRx(answer[i]);
        for (int k = 0; k < 8; ++k)
            GSMModemInit(kPort);
        const GSMGPRSInfo_St& g = GSMGPRSInfo;
        Check(std::memchr(g.operator_code, 0, sizeof g.operator_code) != nullptr, "operator code without its NUL");
        Check(std::memchr(g.address, 0, sizeof g.address) != nullptr, "address without its NUL");
        Check(g.state <= 35, "dialogue state");
    }
    return 0;
}
