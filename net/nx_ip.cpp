// IP interfaces over the Linux devices: addresses, routes, link state, ARP entries and the
// step-wise ping.
#include "net/nx_api.h"

uint32_t EnetLinkUpTime;

void _nx_system_initialize() {}
void PortDisable(const char*) {}
// Creating an interface, setting addresses or the gateway, adding ARP entries and ICMP each report
// NX_NOT_SUCCESSFUL, so callers treat every one as failed.
unsigned _nx_ip_create(NX_IP*, const char*, uint32_t, uint32_t, NX_PACKET_POOL*, void (*)()) { return NX_NOT_SUCCESSFUL; }
unsigned _nx_ip_address_set(NX_IP*, uint32_t, uint32_t) { return NX_NOT_SUCCESSFUL; }
unsigned _nx_ip_address_get(NX_IP*) { return NX_NOT_SUCCESSFUL; }
unsigned _nx_ip_gateway_address_set(NX_IP*, uint32_t) { return NX_NOT_SUCCESSFUL; }
// It reports success with value set to 0, and value must not be null, since it is written through.
unsigned _nx_ip_driver_direct_command(NX_IP*, unsigned, uint32_t* value) { return *value = 0, NX_SUCCESS; }
unsigned _nx_arp_dynamic_entry_set(NX_IP*, uint32_t, uint32_t, uint32_t) { return NX_NOT_SUCCESSFUL; }
unsigned _nx_icmp_enable(NX_IP*) { return NX_NOT_SUCCESSFUL; }
unsigned _nx_icmp_ping(NX_IP*, uint32_t, const void*, uint32_t, NX_PACKET**, uint32_t) { return NX_NOT_SUCCESSFUL; }
// Enabling ARP, IGMP, UDP or TCP reports success and changes nothing.
unsigned _nx_arp_enable(NX_IP*) { return NX_SUCCESS; }
unsigned _nx_igmp_enable(NX_IP*) { return NX_SUCCESS; }
unsigned _nx_udp_enable(NX_IP*) { return NX_SUCCESS; }
unsigned _nx_tcp_enable(NX_IP*) { return NX_SUCCESS; }
// The Ethernet driver hooks do nothing.
void Etn_Driver() {}
void Etn_IrqInit() {}
void Etn_SetMacId(const uint8_t*, int) {}
void Etn_GetMacId() {}
