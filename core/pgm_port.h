// The programming port as the user ports, the network and the IEC tool server see it: which host
// holds the channel and how, whether a command or a download runs, and whether the port is lent
// out. The command protocol that owns it (core/command.h) defines it.
#pragma once

#include <cstdint>

// Channel shared by the programming hosts.
constexpr int32_t HOST_SERIAL = 0, HOST_ETHERNET = 1, HOST_NETWORK = 2, HOST_USB = 3;
constexpr int32_t VMODE_LOCAL = 0, VMODE_FORWARD = 1, VMODE_SERVE = 2;

// Single-byte replies.
constexpr uint8_t CMD_ACK = 0xA0, CMD_REFUSED = 0x09, CMD_BAD_SUM = 0x0F, CMD_BUSY = 0x60;
constexpr uint8_t CMD_DATA = 0xFF;

extern uint32_t Vcomm_Lock;      // bit 0 packet exchange, bit 1 comm lock
extern uint16_t Vcomm_Idle;
extern int32_t Vcomm_Host;
extern int32_t Vcomm_Mode;
extern uint8_t Vcomm_ConnectId;
extern uint32_t ProgrammingPort;

extern uint8_t CmdRun;           // code of the running command, 255 idle
extern uint8_t CmdMode;
extern int32_t CmdHost;
extern int32_t ChkHost;
extern uint8_t CmdHostToPlc;
extern uint8_t CmdGlobal;
extern uint16_t CmdDataMax;
extern uint8_t NegotiationFlag;
extern uint8_t CmdBaudTimer;
extern uint8_t Cmd_Downloading;  // a download is marked and not yet saved
extern uint8_t Cmd_Override;     // the programming port is lent to a user-port function
extern uint8_t CmdGrfxType;
extern uint8_t is_t5protocol;    // the programming ports belong to the IEC tool server
extern uint8_t crc_header[4];    // byte 3: the OEM code from "/mnt/cfg/oeminfo"
extern uint8_t CmdNetIoConfigUpdated;  // a configuration download waits to be applied
