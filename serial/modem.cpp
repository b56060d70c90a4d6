#include "serial/modem.h"

void ModemCycle() {}
