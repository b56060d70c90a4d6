#include "iec/vm/t5vmwarm.h"

// The retain slices and their file come with the warm-restart image; until then nothing is
// retained and nothing is read back.
void T5VMWarm_PrepareData(const T5Code*, T5VmDb*) {}
int T5VMWarm_CanUpdatePointers(const T5Code*, T5VmDb*) { return 0; }
int T5VMWarm_UpdatePointers(const T5Code*, T5VmDb*) { return 0; }
void T5VMWarm_ShutDown(T5VmDb*, const char*) {}
int T5VMWarm_Load(T5VmDb*, const char*) { return 1; }
int T5VMWarm_CanStore(T5VmDb*) { return 1; }
