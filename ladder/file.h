// Worker threads of the ladder file instructions.
#pragma once

// Ends the running copy and delete workers (controller entering mode 0).
void FILE_StopWorkers();
