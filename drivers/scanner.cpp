#include "drivers/scanner.h"

void InitKovoScanner(const uint8_t*) {}
void Sr_TvcanInit(const uint8_t*) {}
int KovoScanner() { return 0; }
int Sr_TvcanIo() { return 0; }
