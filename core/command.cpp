#include "core/command.h"

#include "core/plc.h"
#include "core/plc_regs.h"

uint8_t CmdRun = 255;
uint8_t Cmd_Downloading = 0;
uint8_t Cmd_Override = 0;
uint8_t crc_header[4] = {};
uint8_t CmdNetIoConfigUpdated = 0;

void Dpram_Init() {}
void Vcomm_Init() {}
void Cmd_Init() {}
void Cmd_Check() {}
void Dpram_Service() {}

void Cmd_PortInit(uint8_t protocol) { SR_Put(34, protocol); }

void FxpMain(int) {}
void Datagram_Check() {}

void NetIoConfig()
{
    if (!CmdNetIoConfigUpdated)
        return;
    NetConfig();
    IoConfig(0);
    CmdNetIoConfigUpdated = 0;
}
