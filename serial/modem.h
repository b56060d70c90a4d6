#pragma once

void ModemCycle();
