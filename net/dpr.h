// Network settings of the interfaces as the rest of the controller reads and writes them.
#pragma once

#include <cstdint>

// Interface n's IPv4 settings (0 eth0, 1 eth1, then the wireless ones).
struct DprEnetConfig {
    uint32_t ip;
    uint32_t mask;
    uint32_t gateway;
    uint32_t dns;
    uint8_t dhcp;  // non-zero: the address comes from a DHCP server
};

extern DprEnetConfig Dpr_Configuration[4];
