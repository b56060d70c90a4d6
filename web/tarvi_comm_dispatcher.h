// Web HMI server: the thread and its upload watch, as the main loop drives them.
#pragma once

#include <cstdint>

extern uint8_t tarviFtpStates;
extern uint8_t tarvi_error_page;

void tarvi_check_ftp_state();
void tarvi_thread_create();
