#include "iec/comm/t5mb.h"

// The application's Modbus client and server come with the runtime communications; until then
// an application has no Modbus configuration and its segment stays empty.
uint32_t T5MB_GetMemorySizing(const uint8_t*) { return 0; }
int T5MB_Build(const uint8_t*, T5VmDb*) { return 0; }
int T5MB_Link(T5VmDb*) { return 0; }
int T5MB_CanBuildHOT(const uint8_t*, T5VmDb*) { return 0; }
int T5MB_BuildHOT(const uint8_t*, T5VmDb*) { return 0; }
int T5MB_Activate(T5VmDb*, uint32_t) { return 0; }
int T5MB_Exchange(T5VmDb*) { return 0; }
int T5MB_Open(T5VmDb*) { return 0; }
void T5MB_Close(T5VmDb*) {}
int T5MB_Serve(T5VmDb*, const uint8_t*, uint8_t*, uint16_t) { return 0; }
