// DNS resolver: one standard query over a non-blocking UDP socket to the first name server of
// "/etc/resolv.conf", the first IPv4 answer as dotted text. One step per call; never waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "board/rtos/nx_api.h"

constexpr size_t DNS_MESSAGE_BYTES = 1024;
constexpr uint32_t DNS_TIMEOUT_TICKS = 100000;  // 10 s of 100-microsecond ticks
constexpr uint16_t DNS_PORT = 53;

// Results of dnsResolve.
constexpr int DNS_WORKING_SEND = 2, DNS_WORKING_RECEIVE = 1, DNS_DONE = 0, DNS_NO_ADDRESS = -1, DNS_NO_CONF = -2,
              DNS_NO_SOCKET = -3, DNS_SEND_FAILED = -5, DNS_TIMEOUT = -6, DNS_RECEIVE_FAILED = -7;

struct DnsFlowCtrl {
    uint8_t step;  // 0 start, 1 send, 2 receive, 3 evaluate
    uint8_t server_count;
    uint8_t server_index;
    char servers[2][256];
    uint32_t server_addr;  // host order, the server asked
    NX_UDP_SOCKET sock;
    uint8_t query[DNS_MESSAGE_BYTES];
    uint32_t query_len;
    uint8_t answer[DNS_MESSAGE_BYTES];
    uint32_t answer_len;
    uint32_t question_len;
    uint16_t id;       // identifier of the last query
    uint32_t stamp;    // 100-microsecond ticks when the query went out
};

extern DnsFlowCtrl dnsFlowCtrl;

// 2 or 1 still working, 0 resolved ("%d.%d.%d.%d" in result, at least 16 bytes), or a negative
// result above. A caller keeps calling with the same name until the result is 0 or negative.
int dnsResolve(const char* name, char* result);
// Reads the name servers of "/etc/resolv.conf" under the board root: 1, or 0 when it cannot be
// opened.
int dnsReadResolvConf();

// Builds the query for name with identifier id into out: its length, 0 when the name does not
// fit or has an empty or over-long label.
size_t DnsBuildQuery(const char* name, uint16_t id, std::span<uint8_t> out);
// The first IPv4 address of a reply to the query with identifier id whose question takes
// question_len bytes after the header; false when the reply is not a valid answer or gives none.
// Every name and record is walked within the reply's bytes.
bool DnsParseReply(std::span<const uint8_t> reply, uint16_t id, uint32_t question_len, uint32_t* address);
