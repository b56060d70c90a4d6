#include "serial/sms.h"

#include "serial/gsm.h"

// The messaging table carries the modem's configuration: loading it lets the modem cycle start.
void SMS_Start() { GSMGPRSParmInit(); }
void SMS_Stop() {}
void SMS_Scanner() { GSMGPRSParmInit(); }
