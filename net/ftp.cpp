#include "net/ftp.h"

unsigned Ftp_ConnCnt(int) { return 0; }
