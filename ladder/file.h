// Worker threads of the ladder file instructions.
#pragma once

// Ends the running copy and delete workers (controller entering mode 0).
void FILE_StopWorkers();

// First scan of a run: both channels lose their owners.
void File_Init();
