// Programming command protocol, its file transfer and datagrams.
#pragma once

#include <cstdint>

extern uint8_t CmdRun;           // code of the running command, 255 idle
extern uint8_t Cmd_Downloading;  // a download is marked and not yet saved
extern uint8_t Cmd_Override;     // the programming port is lent to a user-port function
extern uint8_t crc_header[4];     // byte 3: the OEM code from "/mnt/cfg/oeminfo"

extern uint8_t CmdNetIoConfigUpdated;  // a configuration download waits to be applied

void Dpram_Init();
void Vcomm_Init();
void Cmd_Init();
void Cmd_Check();
void Dpram_Service();
void Cmd_PortInit(uint8_t protocol);
void FxpMain(int arg);
void Datagram_Check();
void NetIoConfig();
