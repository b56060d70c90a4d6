#include "iec/comm/t5asi.h"

// The AS-i layer comes with the runtime communications; until then an AS-i configuration sizes
// nothing.
uint32_t T5VMAsi_GetSizing(const T5Code*) { return 0; }
int T5VMAsi_Open(const T5Code*, T5VmDb*) { return 0; }
int T5VMAsi_CanHotStart(const T5Code*, T5VmDb*) { return 0; }
int T5VMAsi_HotStart(const T5Code*, T5VmDb*) { return 0; }
int T5VMAsi_Exchange(T5VmDb*) { return 0; }
void T5VMAsi_Close(T5VmDb*) {}
