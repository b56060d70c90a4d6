// The runtime log: lines queued by the runtime, written by a thread of its own to "t5.log"
// (rotated to "t5.old.log") and/or the system log. Nothing opens it on this controller, so its
// traces are dropped at once.
#pragma once

#include <cstdint>

enum : uint32_t {
    T5LOG_FILE = 0x001,
    T5LOG_SYSLOG = 0x002,
    T5LOG_TRACES = 0x200,
    T5LOG_ERRORS = 0x400,
};

constexpr uint32_t T5LOG_LINES = 16;
constexpr uint32_t T5LOG_LINE = 80;
constexpr uint32_t T5LOG_ROTATE_SIZE = 65456;

// 1 opened, 0 when it already was.
int T5LOG_Open(uint32_t flags);
void T5LOG_Close();
void T5LOG_Trace(const char* text);
void T5LOG_Warn(const char* text);
void T5LOG_Err(const char* text);
// Lines queued and not yet written (for tests).
uint16_t T5LOG_Queued();
