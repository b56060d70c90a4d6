#include "net/dpr.h"

DprEnetConfig Dpr_Configuration[4];
