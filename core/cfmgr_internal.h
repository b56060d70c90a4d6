// Shared by the media manager's own files.
#pragma once

#include <cstdint>

// The controller's own network id (SR29), the target of program save and load.
uint8_t CfmTargetNode();
