// Ladder interpreter.
#pragma once

#include <cstdint>

// Runs the program once; -1 when it ran to its end, else the position at which it stopped.
int32_t LogicUpdate(const uint8_t* program, uint32_t size);
