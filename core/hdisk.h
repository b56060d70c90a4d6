// Stored program, configuration and register files.
#pragma once

#include <cstdint>

// A stored block: check word (CRC-16 in its low half), size, data. Capacity counts the header.
template <uint32_t Capacity>
struct NvBlock {
    uint32_t check;
    uint32_t size;
    uint8_t data[Capacity - 8];
    static constexpr uint32_t capacity = Capacity - 8;
};

extern NvBlock<4u << 20> ladder_bl;       // program image
extern NvBlock<4u << 20> ladder_olp;      // staging block of an on-line change
extern NvBlock<1040384> io_config_bl;     // I/O configuration records
extern NvBlock<4096> net_config_bl;       // network configuration

extern uint8_t ValtrixRuntime;            // the stored program carries an IEC application

// The 2-byte image {0x09, 0x00}.
bool Program_IsEmpty();

int LoadProgram();
int AutoLoadRegisters();
int AutoSaveRegisters();
int nvram_init(int defaults, int a, int b);
int SaveProgram();
[[noreturn]] void PowerDown();
int LoadLadder();
int SaveLadder();
int T5SaveLadderPgm();
void ValtrixStart();
void ValtrixStop();
