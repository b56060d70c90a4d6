// Screen selection, screen test, screen request and the alarm list.
#pragma once

#include <cstdint>

// Alarm-list state kept across scans: bit 15 a selection is held; bits 9-12 the edge memories
// of the next, previous, clear and acknowledge inputs; bits 0-8 the selected screen (0x1FF
// none). A selected screen that does not fit the 9 bits is kept whole in alarm_selected.
extern uint16_t alarm_status;
extern uint16_t alarm_selected;

// State word of the second alarm-list instruction (opcode 528), kept apart from alarm_status.
extern uint16_t alm_status;

// Forgets the selection and the edge memories.
void AlarmList_Reset();
