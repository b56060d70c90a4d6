#include "net/dhcp.h"

// No DHCP exchange runs yet: the client reports itself bound with an empty lease, so a DHCP
// interface takes the fallback address and is never held back by a transaction in progress.
DhcpProcCtrl dhcpProcCtrl[4] = {{0, 0, 1, DHCP_BOUND, 0}, {0, 0, 1, DHCP_BOUND, 0}, {0, 0, 1, DHCP_BOUND, 0},
                                {0, 0, 1, DHCP_BOUND, 0}};
DhcpOffered dhcpOffered[4];

unsigned dhcpInit(NX_IP*, NX_PACKET_POOL*, uint8_t enable, int iface)
{
    if (iface >= 0 && iface < 4)
        dhcpProcCtrl[iface].enable = enable;
    return 0;
}

void dhcpScan(uint8_t enable, int iface)
{
    if (iface >= 0 && iface < 4)
        dhcpProcCtrl[iface].enable = enable;
}

int getFromDhcp(uint32_t* value, uint8_t* status, int item, int iface)
{
    if (iface < 0 || iface >= 4)
        return 0;
    const DhcpProcCtrl& c = dhcpProcCtrl[iface];
    const DhcpOffered& o = dhcpOffered[iface];
    if (status)
        *status = c.status;
    if (!c.lease_valid || !value || item < 0 || item > 3)
        return 0;
    const uint32_t items[] = {o.address, o.netmask, o.router, o.dns[0]};
    *value = items[item];
    return 1;
}
