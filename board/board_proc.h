// Programs of this system that the firmware starts itself, without a command interpreter.
#pragma once

#include <mutex>

// A program of this system started by Board_RunProgram, so that another thread can end it.
struct BoardChild {
    std::mutex lock;
    int pid = 0;         // while it runs
    bool ended = false;  // Board_EndChild came: a program not yet started is not started
};

// Runs a program of this system ("cp", "rm", ... found in /bin or /usr/bin) with its arguments,
// each passed as one argument and no command interpreter, at the given niceness, and waits for
// it: its exit status, or -1 when it did not start or a signal ended it. Ends with the
// controller. The simulated board records the command line and runs it: its arguments are paths
// of this machine (Board_MediumPath) that lie below PLC_ROOT.
int Board_RunProgram(const char* const argv[], int niceness, BoardChild& child);
// Ends the program running under child (only that process), or keeps one from starting.
void Board_EndChild(BoardChild& child);
