#include "core/hdisk.h"

#include <cstdio>

#include "board/board.h"

NvBlock<4u << 20> ladder_bl;
NvBlock<4u << 20> ladder_olp;
NvBlock<1040384> io_config_bl;
NvBlock<4096> net_config_bl;
uint8_t ValtrixRuntime = 0;

bool Program_IsEmpty()
{
    return ladder_bl.size == 2 && ladder_bl.data[0] == 0x09 && ladder_bl.data[1] == 0x00;
}

// Until the stored files are kept, the controller starts with the empty program and a cleared
// image, and nothing is written back.
int LoadProgram()
{
    ladder_bl.size = 2;
    ladder_bl.data[0] = 0x09;
    ladder_bl.data[1] = 0x00;
    return 1;
}

int AutoLoadRegisters() { return 1; }
int AutoSaveRegisters() { return 1; }
int nvram_init(int, int, int) { return 0; }
int SaveProgram() { return 1; }

void PowerDown()
{
    std::printf("Power down\n");
    Board_PowerOff();
}

int LoadLadder() { return 1; }
int SaveLadder() { return 1; }
int T5SaveLadderPgm() { return 1; }
void ValtrixStart() {}
void ValtrixStop() {}
