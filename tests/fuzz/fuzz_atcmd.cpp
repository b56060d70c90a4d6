// Answers of a modem that says anything, to the commands of the modem script whose answers are
// parsed ('#' field copies and pointers, '$N' operator search, '=' and '!' tests, the receive
// count, the prompt), arriving over user port 1 (driver in intercept mode) in up to three
// pieces; and the socket status list as the cycle parses it. Every record must stay inside its
// capacity, with its NUL, and a received count inside the answer area.
// Input: byte 0 picks the command, byte 1 splits the answer, the rest is the answer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "core/timer.h"
#include "drivers/sci.h"
#include "serial/atcmd.h"
#include "serial/cellular.h"

namespace {

constexpr int kPort = 1;
constexpr int kCommands[] = {8, 16, 24, 37, 60, 84, 88, 96, 98, 104, 106, 108, 110, 112, 114, 116};

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_atcmd: %s\n", what);
        std::abort();
    }
}

struct Record {
    char text[24];
    AtArgRecord rec;
};

void CheckRecord(const AtArgRecord& r)
{
    if (!r.text)
        return;
    Check(r.length < r.capacity, "record length past its capacity");
    Check(std::memchr(r.text, 0, r.capacity) != nullptr, "record without its NUL");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool started = false;
    if (!started) {
        Vcomm_Drv[kPort].OpenMode->protocol = 1;
        Vcomm_Drv[kPort].SetIntrcpt(1);
        started = true;
    }
    if (size < 2)
        return 0;
    uint8_t drop;
    while (Vcomm_Drv[kPort].DrainTx(&drop)) {
    }
    Vcomm_Drv[kPort].FlushRx(kPort);
    at_status = AtEngineStatus {};
    at_status.port = kPort;
    AtConfigSet(AT_CFG_OPERATOR, "NET", 3);
    static uint8_t area[MODEM_SOCK_AREA];
    static Record records[AT_SLOTS];
    for (int i = 0; i < AT_SLOTS; ++i) {
        records[i].rec = {1, static_cast<uint16_t>(4 + 4 * i), records[i].text, nullptr};
        std::memcpy(records[i].text, "1", 2);
        at_stack_data[i] = &records[i].rec;
    }
    at_stack_data[5] = nullptr;
    const int step = kCommands[data[0] % std::size(kCommands)];
    const uint16_t capacity = (data[0] & 0x80) ? 64 : sizeof area;
    AtStart(area, capacity);
    at_status.flags_a = AT_FA_SENDING;
    if (step == 84) {
        at_status.state = AT_STATE_WATCH;
        at_status.engine = AT_ENG_WAIT;
    } else {
        AT_Cmd_Handler(&at_cmd[step]);
    }
    const uint8_t* answer = data + 2;
    const size_t n = size - 2;
    const size_t cut = n ? data[1] % (n + 1) : 0;
    const size_t pieces[2][2] = {{0, cut}, {cut, n}};
    for (const auto& p : pieces) {
        for (size_t i = p[0]; i < p[1]; ++i)
            Vcomm_Drv[kPort].StuffRx(answer[i]);
        AT_Cmd_Handler(&at_cmd[step]);
        Check(at_status.count < capacity, "received count past the capacity");
        Check(at_status.text_length <= AT_RSP_BUFFER + MODEM_SOCK_AREA, "parse text length");
    }
    for (int i = 0; i < AT_SLOTS - 1; ++i) {
        // A pointer argument's length counts the bytes at its pointer.
        if (!records[i].rec.ptr)
            CheckRecord(records[i].rec);
        else
            Check(records[i].rec.ptr >= area && records[i].rec.ptr + records[i].rec.length <= area + capacity,
                  "pointer argument outside the answer");
    }
    Check(std::strlen(at_status.opcode_text) <= AT_OPCODE_MAX, "operator code too long");

    // The status list, as received, on sockets that wait for it.
    for (int i = 0; i < MODEM_SOCKETS; ++i) {
        socket_info_st[i] = ModemSocketInfo {};
        socket_info_st[i].id = static_cast<uint8_t>(i + 1);
        socket_info_st[i].state = MSS_DONE;
        socket_info_st[i].flags = MSF_OPEN;
    }
    at_status.state = 0;
    ParseSocketStatus(reinterpret_cast<const char*>(answer), static_cast<uint16_t>(std::min<size_t>(n, 0xFFFF)));
    for (const ModemSocketInfo& s : socket_info_st) {
        Check(s.host_length < sizeof s.host && std::memchr(s.host, 0, sizeof s.host), "remote address text");
        Check(std::memchr(s.remote_port_text, 0, sizeof s.remote_port_text) != nullptr, "remote port text");
        Check(s.state <= MSS_DATA, "socket state");
    }
    return 0;
}
