// Internals shared by the simulated board's files.
#pragma once

// The simulated equivalent of a media shell command ("mount ...", "umount ...",
// "mkfs.vfat ..."): true when the command was one of them.
bool SimMediaShell(const char* command);

// The simulated kernel's RTU gap requests on a serial descriptor (gap, arm, frame ready), as
// Board_SerialRequest describes them: the request's result, or -1 with errno for any other.
int SimSerialGapRequest(int fd, unsigned request, unsigned long arg);
