#include "serial/modem.h"

void ModemCycle() {}

// No cellular modem is attached yet.
int IsModemSocketActive(int, int) { return 1; }
int ModemCheckRecv(int) { return 0; }
int ModemDataRecv(int) { return 0; }
int ModemDataSend(int, const uint8_t*, uint32_t, int) { return 1; }
