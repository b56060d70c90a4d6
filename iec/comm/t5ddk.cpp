#include "iec/comm/t5ddk.h"

// The bus drivers come with the runtime communications; the I/O-board layer uses nothing in
// this system. Until then both are empty.
uint32_t T5DDKC_GetSize(const T5Code*) { return 0; }
int T5DDKC_Build(const T5Code*, T5VmDb*) { return 0; }
int T5DDKC_CanBuildHot(const T5Code*, T5VmDb*) { return 0; }
int T5DDKC_BuildHot(const T5Code*, T5VmDb*) { return 0; }
int T5DDKC_Exchange(T5VmDb*, uint32_t) { return 0; }
void T5DDKC_Close(T5VmDb*) {}
int T5DDKC_OpenLinks() { return 0; }
void T5DDKC_CloseLinks() {}

uint32_t T5Ios_GetMemorySizing(const uint8_t*) { return 0; }
int T5Ios_Open(T5VmDb*, const uint8_t*) { return 0; }
int T5Ios_CanHotRestart(T5VmDb*, const uint8_t*) { return 0; }
int T5Ios_HotRestart(T5VmDb*, const uint8_t*) { return 0; }
int T5Ios_Exchange(T5VmDb*) { return 0; }
void T5Ios_Close(T5VmDb*) {}
