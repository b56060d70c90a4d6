// Controller HTTP register pages ("/readreg.htm", "/writereg.htm") of each IP interface.
#pragma once

#include "net/nx_api.h"

unsigned Http_Init(NX_IP* ip, NX_PACKET_POOL* pool);
void Http_Scan(int index);
unsigned Http_ConnCnt(int index);
void Http_DeInit(NX_IP* ip);
