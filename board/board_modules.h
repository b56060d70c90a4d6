// The simulated module set: the I/O modules of the two slots as the simulated board's I2C bus,
// shift chains, pins and low-resolution converter meet them.
//
// Files below the board root (README "I/O modules"):
//   sim/modules.conf  which module sits in each slot ("slot0 ZOBB00"), faults, options, log mode;
//                     read once, when the program first touches the bus (modules are not
//                     hot-plugged).
//   sim/modules.in    inputs ("slot0.I3 = 1", "slot0.AI2 = 12.5mV", "slot1.present = 0"), read
//                     again whenever the file changes while the program runs.
//   sim/modules.out   outputs and what the modules were told ("slot0.Q1 = 1", "slot1.AQ2 = 2048"),
//                     replaced whole whenever something in it changes.
//   modules.log       transaction log: one line per bus transfer, shift, pin or converter event
//                     ("changes" mode: only those whose answer or effect is new).
#pragma once

#include <cstdint>
#include <string>

// Bus side: the simulated backends of board_i2c, board_gpio and board_spi.

// One I2C transfer (count 0: address probe). Returns true when the addressed device acknowledged
// and the transfer went through. khz is the bus clock, road "sys" or "reg".
bool Sim_I2c(uint8_t address, bool read, uint8_t* data, uint32_t count, int khz, const char* road);
// Shift-chain exchange: the chain's new output image; returns the input bits the modules drive
// (undriven when none does).
uint16_t Sim_ShiftChain(int chain, uint32_t image, uint16_t undriven);
// A pin-control register changed (write protection, multiplexers).
void Sim_PinsChanged();
// Channel 0 of the low-resolution converter was started: its result into *result; returns the
// polls of the busy bit before it clears (0: done at once, -1: never).
int Sim_LradcConvert(uint32_t* result);
// An SPI transfer or chip-select change on a port (no port is wired to anything here).
void Sim_SpiNote(uint8_t ssp, const char* what, const uint8_t* data, uint32_t count);

// Test side (users and tools use the files).

// Forgets every module and its state; the next bus access reads the configuration again.
void Board_ModulesReset();
// One input line as the inputs file would carry it ("slot0", "AI2", "12.5mV"); 1 accepted.
int Board_ModuleInput(int slot, const char* point, const char* value);
// The outputs file's text as it stands now.
std::string Board_ModuleOutputs();
