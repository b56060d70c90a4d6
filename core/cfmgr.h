// Removable-media manager, register backup and automatic load, data logger and debug log.
#pragma once

void CFM_Open();
void CFM_Update();
void CFM_TheLoop(int arg);
void FailSafeFlagCheck();
void ManualRestoreExecute();
void LOG_Start();
void LOG_Stop();
void LOG_Update();
void DLOG_Update();
