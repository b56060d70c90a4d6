#include "iec/comm/t5ea.h"

// The links to other runtimes come with the runtime communications; until then an application
// has none.
uint32_t T5EAX_GetNbCnx(const T5Code*) { return 0; }
uint32_t T5EAX_GetNbVar(const T5Code*) { return 0; }
int T5EAX_Build(const T5Code*, T5VmDb*) { return 0; }
int T5EAX_Link(T5VmDb*) { return 0; }
int T5EAX_CanBuildHOT(const T5Code*, T5VmDb*) { return 0; }
int T5EAX_BuildHOT(const T5Code*, T5VmDb*) { return 0; }
int T5EAX_Activate(T5VmDb*, uint32_t) { return 0; }
int T5EAX_Open(T5VmDb*) { return 0; }
void T5EAX_Close(T5VmDb*) {}

// Change events come with the event server.
int T5EA_Open(const T5Code*, T5VmDb*, void*) { return 0; }
void T5EA_Close(T5VmDb*, void*) {}
void T5EA_ManageChangeEvents(T5VmDb*, void*) {}
