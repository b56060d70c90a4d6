// Ethernet supervisor: brings the interfaces up from their configuration and runs every
// interface's services once per main-loop pass. Also declares what the core calls of the
// Ethernet side.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/web_state.h"  // TarviHttp
#include "net/email.h"
#include "board/rtos/nx_api.h"
#include "net/tvcan.h"
#include "net/wifi.h"

constexpr int ENET_IFACES = 4;  // 0 eth0, 1 eth1, 2 mlan0, 3 uap0
constexpr uint16_t ENET_VERSION = 493;
constexpr uint32_t ENET_FALLBACK_MASK = 0xFFFFFF00;
// "a.b.c.d" as a host-order address; 0 when the text is not one.
constexpr uint32_t EnetParseIpv4(const char* s)
{
    uint32_t addr = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *s++ != '.')
            return 0;
        if (*s < '0' || *s > '9')
            return 0;
        uint32_t v = 0;
        for (int digits = 0; *s >= '0' && *s <= '9'; ++s) {
            v = v * 10 + static_cast<uint32_t>(*s - '0');
            if (++digits > 3 || v > 255)
                return 0;
        }
        addr = addr << 8 | v;
    }
    return *s == '\0' ? addr : 0;
}

constexpr bool EnetIsPrivate(uint32_t a) { return a >> 24 == 10 || a >> 20 == 0xAC1 || a >> 16 == 0xC0A8; }

constexpr bool EnetIsHostOf24(uint32_t a)
{
    const uint32_t host = a % 256;
    return host != 0 && host != 255;
}

// Address an interface takes when it has none (a build setting, with ENET_FALLBACK_MASK).
extern const uint32_t EnetFallbackIp;

// Wanted settings of each interface (host byte order), from its configuration, DHCP or registers.
extern uint32_t EnetIpAddress[ENET_IFACES];
extern uint32_t EnetNetMask[ENET_IFACES];
extern uint32_t EnetGateway[ENET_IFACES];
extern uint32_t EnetDns[ENET_IFACES];
extern uint32_t* EnetIpAddressAddr;

// Debounced link: up only after the device reported link for 2 s without a break. A timer of 0
// runs no timing.
extern uint8_t Enet_LinkUp[ENET_IFACES];
extern uint32_t EnetLinkUpTimer[ENET_IFACES];
extern uint32_t EnetPortScan;           // interfaces served each pass: 2, or 4 with Wi-Fi
extern uint8_t clearIpFlag[ENET_IFACES];  // the fallback was applied while the link is down
// The interface's address changed: the root shell's services must restart for it.
extern uint8_t IpAddr0Change, IpAddr1Change, IpAddr2Change, IpAddr3Change;
extern uint8_t MasterRestartOn;  // the configuration step restarted them all in this pass
extern uint32_t NTP_LastSysSec;

extern uint8_t EnetStarted;
// One bit per interface (bit 0 eth0, bit 1 eth1): its DNS server still goes to the shell once.
extern uint8_t EnetFirstDns;
extern uint32_t EnetRestartBusy;   // one bit per restart action running
extern uint32_t EnetRestartPhase;

// Traffic seen by the status word: last counts, when each last changed, the activity bits.
struct EnetTrafficState {
    uint32_t sent;
    uint32_t received;
    uint32_t sent_at;      // milliseconds
    uint32_t received_at;
    uint16_t activity;     // ENET_ST_SENT | ENET_ST_RECEIVED
};
extern EnetTrafficState EnetTraffic[ENET_IFACES];

// Status word bits; the low byte carries the connection count.
constexpr uint16_t ENET_ST_LINK = 0x100, ENET_ST_SENT = 0x200, ENET_ST_RECEIVED = 0x400, ENET_ST_100M = 0x1000,
                   ENET_ST_FULL_DUPLEX = 0x2000, ENET_ST_1000M = 0x4000;

// Restart bits of SR156 (interface 0) and SR153 (interface 1).
constexpr uint16_t ENET_RESTART_EGD = 0x01, ENET_RESTART_MODBUS = 0x02, ENET_RESTART_FTP = 0x08,
                   ENET_RESTART_WEB = 0x10, ENET_RESTART_EMAIL = 0x20;

struct PingRecord {
    NX_IP* ip;
    uint32_t target;
    uint32_t period;   // milliseconds
    uint32_t sent_at;  // tchTic of the last request
    int32_t result;    // echo time in milliseconds, or -1
};
extern PingRecord PingInstance[ENET_IFACES];

// Power-up state: not started, no address, no link, nothing restarting.
void Enet_PowerUp();
void EnetMain(int sliced);
// True when the last poll reported nothing and no packet moved in the last run of the services
// (or Ethernet did not start and the readiness set reported nothing): until the next tick of the
// time base the main loop may then run the poll alone (EnetThread) in place of EnetMain.
bool EnetQuiet();
unsigned Protocols_Init(int i);
void Protocols_DeInit(int i);
void EnetGetIpAddress(int i);
void Ping_Init(NX_IP* ip);
int32_t Ping_Scan(uint32_t target, uint32_t period, int i);
void nx_application_define();

// Register word 54541 shows the interfaces' client-port setting; a value of 30000 or more that the
// user wrote there is the setting instead. At a service's start the two are brought in step (the
// interface takes the user's value, or the word shows the interface's); once a client socket is
// bound the word shows the interface's again.
constexpr uint32_t ENET_CLIENT_PORT_WORD = 54541;
constexpr uint16_t ENET_CLIENT_PORT_USER = 30000;
void Enet_ClientPortSync(NX_IP* ip);
void Enet_ClientPortShow(const NX_IP* ip);

// Status word of an interface from its connection count and the link query answers.
uint16_t EnetStatusWord(uint32_t connections, uint32_t link_up, uint32_t speed, uint32_t full_duplex,
                        uint16_t activity);

// Rewrites the root shell's "main_conf" and the FTP account and confinement files of every
// interface from the parsed configurations.
void EnetWriteServiceFiles();

// Whole command lines for the root shell. Nothing is written when the shell is absent; a failed
// write prints the system error with the given prefix and is not retried. Never waits.
bool MasterShellPresent();
bool MasterWrite(const void* data, size_t length, const char* what = "write");
