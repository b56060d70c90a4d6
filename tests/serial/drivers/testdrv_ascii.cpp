// A protocol driver for the tests, built from the driver interface alone: a small ASCII
// request/response protocol to devices on a serial port, or on virtual serial ports over
// Ethernet (one port per device).
//
//   read:  "R<station>,<address>,<count>\r"        -> "<station>:<v1>,<v2>,...\r"
//   write: "W<station>,<address>,<v1>,<v2>,...\r"   -> "<station>:OK\r"
//   a device refusing a request answers "<station>!<code>\r" (code 1..50)
//
// Values are decimal: words (area 0), bits 0/1 (area 1) or 32-bit values (area 2). The driver
// never waits inside an entry: a request is sent, the entry raises the yield flag and returns,
// and the host calls it again on later passes until the answer is in or the driver's own timer
// ran out (a communication failure).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "serial/promgr_drv.h"

namespace {

constexpr int32_t kTimeout = 100;      // communication failure
constexpr uint32_t kReplyMs = 1000;
constexpr int kMaxDevices = 128;
constexpr size_t kLine = 1200;

DrvServices* s = nullptr;
uint16_t timer = DRV_NO_TIMER;
int port_base = 0;       // serial port, or the first virtual port of the driver's port byte
bool ethernet = false;
bool opened[kMaxDevices];
uint16_t requests = 0, failures = 0;

enum class Phase { Idle, Connecting, Waiting };
Phase phase = Phase::Idle;
char request[kLine];
char reply[kLine];
size_t reply_len = 0;

uint8_t Area(const uint8_t* body) { return body[1]; }
uint8_t Device(const uint8_t* body) { return body[2]; }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void PutLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Values in the message: its count (32-bit values count two words each), or its long count.
int Values(const uint8_t* body)
{
    const int count = body[3];
    if (count == 0)
        return Le16(body + 6);
    return Area(body) == 2 ? count / 2 : count;
}

int PortOf(const uint8_t* body) { return ethernet ? port_base + Device(body) : port_base; }

// A virtual port is opened for a device the first time a message of it runs: its address and
// port from the device definition, in the record of drivers of version 3.13 and later.
void OpenVirtual(const uint8_t* body)
{
    const int d = Device(body);
    if (!ethernet || d >= kMaxDevices || opened[d])
        return;
    uint8_t record[24] = {};
    const uint8_t* def = s->device;
    std::memcpy(record, def + 4, 4);                  // remote address
    record[4] = def[24];                              // remote port
    record[5] = def[25];
    s->Open(PortOf(body), record);
    opened[d] = true;
}

void Send(int port, const char* text)
{
    for (const char* c = text; *c; ++c)
        s->PutTx(port, static_cast<uint8_t>(*c));
    s->DoTx(port);
}

// One step of an exchange: 0 with the reply in `reply`, 1..50 a refusal, kTimeout, or -1 while
// it goes on (the yield flag is then set).
int32_t Step(const uint8_t* body)
{
    const int port = PortOf(body);
    if (phase == Phase::Idle) {
        OpenVirtual(body);
        ++requests;
        s->WriteTimer(timer, kReplyMs);
        phase = Phase::Connecting;
    }
    if (phase == Phase::Connecting) {
        const int c = s->CheckRx(port);
        if (c == 40 || c == 45) {
            if (s->ReadTimer(timer) == 0) {
                phase = Phase::Idle;
                ++failures;
                return kTimeout;
            }
            s->yield.yield = 1;
            return -1;
        }
        s->FlushRx(port);
        Send(port, request);
        reply_len = 0;
        phase = Phase::Waiting;
    }
    for (;;) {
        const int c = s->CheckRx(port);
        if ((c & 0xFF) != 1)
            break;
        const int b = s->GetRx(port);
        if (b < 0)
            break;
        if (b == '\r') {
            reply[reply_len] = 0;
            phase = Phase::Idle;
            s->yield.yield = 0;
            const char* mark = std::strpbrk(reply, ":!");
            if (!mark || std::atoi(reply) != body[0]) {
                ++failures;
                return kTimeout;
            }
            if (*mark == '!')
                return std::atoi(mark + 1);
            std::memmove(reply, mark + 1, std::strlen(mark + 1) + 1);
            return 0;
        }
        if (reply_len < kLine - 1)
            reply[reply_len++] = static_cast<char>(b);
    }
    if (s->ReadTimer(timer) == 0) {
        phase = Phase::Idle;
        s->yield.yield = 0;
        ++failures;
        return kTimeout;
    }
    s->yield.yield = 1;
    return -1;
}

int32_t Init(DrvServices* services)
{
    s = services;
    timer = s->CreateTimer();
    const uint8_t port_byte = s->port_config[1];
    ethernet = port_byte > 1;
    port_base = ethernet ? port_byte * 256 : port_byte;
    std::memset(opened, 0, sizeof opened);
    phase = Phase::Idle;
    if (!ethernet) {
        const uint8_t baud = static_cast<uint8_t>(s->port_config[2] <= 9 ? s->port_config[2] : 5);
        const uint8_t mode[6] = {baud, 0, 3, 0, 0, 2};
        if (!s->Open(port_base, mode))
            return 1;
    }
    return 0;
}

int32_t Exit() { return 0; }

int32_t Read(const uint8_t* body, uint8_t* buffer)
{
    if (phase == Phase::Idle)
        std::snprintf(request, sizeof request, "R%u,%u,%d\r", body[0], Le16(body + 4), Values(body));
    const int32_t r = Step(body);
    if (r != 0)
        return r;
    const int n = Values(body);
    const char* p = reply;
    if (Area(body) == 1)
        std::memset(buffer, 0, static_cast<size_t>((n + 7) / 8));
    for (int i = 0; i < n; ++i) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(p, &end, 10);
        if (end == p)
            return kTimeout;  // fewer values than asked for
        if (Area(body) == 1) {
            if (v)
                buffer[i / 8] = static_cast<uint8_t>(buffer[i / 8] | 1u << (i % 8));
        } else if (Area(body) == 2) {
            PutLe32(buffer + 4 * i, static_cast<uint32_t>(v));
        } else {
            buffer[2 * i] = static_cast<uint8_t>(v);
            buffer[2 * i + 1] = static_cast<uint8_t>(v >> 8);
        }
        p = *end == ',' ? end + 1 : end;
    }
    return 0;
}

int32_t Write(const uint8_t* body, const uint8_t* data)
{
    if (phase == Phase::Idle) {
        int at = std::snprintf(request, sizeof request, "W%u,%u", body[0], Le16(body + 4));
        const int n = Values(body);
        for (int i = 0; i < n && at < static_cast<int>(sizeof request) - 16; ++i) {
            unsigned long v;
            if (Area(body) == 1)
                v = (data[i / 8] >> (i % 8)) & 1;
            else if (Area(body) == 2)
                v = Le32(data + 4 * i);
            else
                v = Le16(data + 2 * i);
            at += std::snprintf(request + at, sizeof request - static_cast<size_t>(at), ",%lu", v);
        }
        std::snprintf(request + at, sizeof request - static_cast<size_t>(at), "\r");
    }
    const int32_t r = Step(body);
    if (r == 0 && std::strcmp(reply, "OK") != 0)
        return kTimeout;
    return r;
}

int32_t RegType(uint8_t area, uint16_t) { return area == 1 ? 1 : area == 2 ? 3 : 2; }

int32_t GetStats(uint8_t* third)
{
    third[0] = static_cast<uint8_t>(requests);
    third[1] = static_cast<uint8_t>(requests >> 8);
    third[2] = static_cast<uint8_t>(failures);
    third[3] = static_cast<uint8_t>(failures >> 8);
    return 0;
}

int32_t ClearStats()
{
    requests = failures = 0;
    return 0;
}

int32_t Unused() { return 0; }
uint32_t Control(uint32_t, uintptr_t) { return 0; }

const uint16_t kBuild = 7;
const DrvExecHeader kHeader = {
    DRV_MAGIC, "Test ASCII", 0, &kBuild, 0, {Init, Exit, Read, Write, RegType, GetStats, ClearStats, Unused, Control},
    nullptr,
};

}  // namespace

extern "C" const DrvExecHeader* DRV_Header() { return &kHeader; }
