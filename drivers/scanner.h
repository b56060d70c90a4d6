// Remote I/O scanners over CAN.
#pragma once

#include <cstdint>

void InitKovoScanner(const uint8_t* config);
void Sr_TvcanInit(const uint8_t* config);
int KovoScanner();
int Sr_TvcanIo();
