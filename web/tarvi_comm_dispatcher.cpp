#include "web/tarvi_comm_dispatcher.h"

uint8_t tarviFtpStates = 0;
uint8_t tarvi_error_page = 0;

void tarvi_check_ftp_state() {}
void tarvi_thread_create() {}
