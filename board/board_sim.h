// Internals shared by the simulated board's files.
#pragma once

// The simulated equivalent of a media shell command ("mount ...", "umount ...",
// "mkfs.vfat ..."): true when the command was one of them.
bool SimMediaShell(const char* command);
