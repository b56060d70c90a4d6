// Files no server may send: any file that holds a private key, the HTTPS certificate file
// among them.
#pragma once

// True when the open file holds a PEM private key within its first 64 KiB; its file position is
// left as it was.
bool FileHoldsPrivateKey(int fd);
