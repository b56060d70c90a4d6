// The IEC runtime's event server (TCP port 9000): application events and traces to the
// programming tool. It is not here yet: opening it fails, and the runtime then runs without it.
#pragma once

#include <cstdint>

#include "iec/comm/t5log.h"

constexpr uint16_t T5EVS_PORT = 9000;

struct T5EvsSettings {
    uint32_t queue[4];  // queue sizes in bytes
    uint32_t tag[4];
    uint16_t port;
};

uint32_t T5Evs_GetMemorySize(const T5EvsSettings* settings);
int T5Evs_Open(void* block, const T5EvsSettings* settings);
void T5Evs_Close(void* block);
void T5Evs_Activate(void* block, uint32_t tick);
void T5Evs_OnAppStart(void* block, const char* name);
void T5Evs_OnAppStop(void* block, const char* name);
void T5Evs_OnAppChange(void* block, const char* name);
void T5Evs_Trace(void* block, const char* text);

