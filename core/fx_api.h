// File-system API over Linux files and drive mounting.
#pragma once

int Cf_Check(int drive);
[[noreturn]] void BackTsk();
