// The reset to power-up state that runs before every test (tests/power_up.cpp); a test that
// checks the reset itself calls it in the middle.
#pragma once

void ResetToPowerUp();
