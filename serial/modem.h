#pragma once

#include <cstdint>

void ModemCycle();

// Modem sockets used by the programming protocol: 0 when socket s on port is connected.
int IsModemSocketActive(int port, int socket);
int ModemCheckRecv(int socket);
int ModemDataRecv(int socket);
int ModemDataSend(int socket, const uint8_t* data, uint32_t length, int flag);
