// Built-in FTP server. The controller's FTP service is the root shell's FTP daemon; this server
// is never started, so it holds no connections.
#pragma once

unsigned Ftp_ConnCnt(int iface);
