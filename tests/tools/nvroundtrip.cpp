// Test tool: the controller's own start-up loads of every stored file, then its own saves of
// them, so that a test can write the files with an independent tool and compare what comes back.
//   nvroundtrip          load everything, print what was taken, save everything
//   nvroundtrip retnreg  the network id kept across a register wipe: read, then write it again
#include <cstdio>
#include <cstring>

#include "core/command.h"
#include "core/hdisk.h"
#include "core/main.h"
#include "core/plc_regs.h"
#include "core/system.h"

int main(int argc, char** argv)
{
    WatchDogDisable = 1;
    GPIOInit();
    if (argc > 1 && std::strcmp(argv[1], "retnreg") == 0) {
        CrtAutoSaveRegFile();
        std::printf("SR29=%u SR30=%u\n", SR(29), SR(30));
        return DelAutoRegFile() ? 0 : 1;
    }
    SYS_HardwareCheck();
    int program = LoadProgram();
    int registers = AutoLoadRegisters();
    int defaults = nvram_init(0, 0, 0);
    int backup = LoadRegisters();
    std::printf("program=%d registers=%d defaults=%d backup=%d SR4=%u oem=%u SR5=%u\n", program, registers, defaults,
                backup, SR(4), crc_header[3], SR(5));
    int saved = SaveProgram() && BkpRegisters() && SaveAndSetMACID() == 0;
    std::printf("saved=%d\n", saved);
    return saved ? 0 : 1;
}
