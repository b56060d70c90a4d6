#include "net/enet.h"

// No interface enables the controller's own HTTP server until the Ethernet configuration says so.
uint8_t TarviHttp = 1;

void EnetMain(int) {}
void EtnEmailScan(int) {}
void watchdogStModeStatus() {}
