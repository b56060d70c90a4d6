#include "iec/comm/t5can.h"

// The CAN ports come with the runtime communications; until then an application has none.
int T5VMCan_GetDBSize(const T5Code*, T5DbTable*) { return 0; }
int T5VMCan_Build(const T5Code*, T5VmDb*) { return 0; }
int T5VMCan_CanBuildHot(const T5Code*, T5VmDb*) { return 0; }
int T5VMCan_BuildHot(const T5Code*, T5VmDb*) { return 0; }
int T5VMCan_Exchange(T5VmDb*, uint32_t) { return 0; }
void T5VMCan_Close(T5VmDb*) {}
