// File instructions of the ladder program and their worker threads.
#pragma once

#include <cstdint>

// Ends the running copy and delete workers (controller entering mode 0).
void FILE_StopWorkers();

// First scan of a run: both channels lose their owners.
void File_Init();

// One step of the file instruction whose record starts at word *ip of the running program (its
// opcode word, 248-254); leaves *ip on the word after the record and answers the power flow (1
// when the status is 0). FILE_BROKEN when the record runs past the program or its status block
// leaves the image (the program stops).
//
// The file-request services are not here yet: every instruction reports them disabled, status
// -4 (count 0 where the instruction keeps one), and answers 0.
constexpr int FILE_BROKEN = -1;
int File_Access(uint32_t* ip, uint8_t enable);

// A card-format worker is recorded (its thread id is set); nothing starts one yet.
bool FILE_FormatWorkerRecorded();
