#include "core/cfmgr.h"

void CFM_Open() {}
void CFM_Update() {}
void CFM_TheLoop(int) {}
void FailSafeFlagCheck() {}
void ManualRestoreExecute() {}
void LOG_Start() {}
void LOG_Stop() {}
void LOG_Update() {}
void DLOG_Update() {}
