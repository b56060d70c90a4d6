#pragma once

void SMS_Start();
void SMS_Stop();
void SMS_Scanner();
