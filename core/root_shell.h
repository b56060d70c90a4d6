// The root shell's master script, started with the main loop: the network configuration writes
// its commands into the pipe.
#pragma once

extern int MasterFilePresent;       // 0 when the master script exists
extern int MasterScriptPipefd[2];   // pipe to the shell's standard input; [1] 0 when none
