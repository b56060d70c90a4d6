// Shared by the media manager's own files.
#pragma once

#include <cstdint>

// The controller's own network id (SR29), the target of program save and load.
uint8_t CfmTargetNode();

// The backup, clone and automatic-load steps idle, as at power-up.
void Backup_PowerUp();
