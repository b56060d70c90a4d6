// Controller HTTP register pages of each IP interface: files of drive A: on port 80 with
// "/readreg.htm" (one register as a small HTML page) and "/writereg.htm" (one register written
// from a posted value), over the HTTP server core. Runs only while TarviHttp is clear.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/dpr.h"
#include "board/rtos/nx_api.h"
#include "net/nx_http.h"

// A register type a page may name.
struct RegToken {
    const char* name;
    uint32_t first;    // first reference
    uint32_t unit;     // bits per element
    uint32_t highest;  // highest element number
};

enum HttpFormatKind : uint8_t {
    HTTP_FMT_BOOL, HTTP_FMT_BIN, HTTP_FMT_HEX, HTTP_FMT_INT, HTTP_FMT_UINT, HTTP_FMT_DINT, HTTP_FMT_UDINT,
    HTTP_FMT_REAL, HTTP_FMT_ASCII, HTTP_FMT_IPADR
};
struct HttpFormat {
    const char* name;
    uint32_t bits;
    HttpFormatKind kind;
};

extern NX_HTTP_SERVER HttpServer[NX_IP_COUNT];
extern NX_IP* HttpIpPtr[NX_IP_COUNT];
extern NX_PACKET_POOL* HttpPool;
extern uint8_t HttpStack[4];
extern RegToken RegTokenTable[8];
extern const HttpFormat FormatTable[10];

// Power-up state: no server made on any interface; one an earlier start made is deleted.
void Http_PowerUp();
unsigned Http_Init(NX_IP* ip, NX_PACKET_POOL* pool);
void Http_Scan(int index);
unsigned Http_ConnCnt(int index);
void Http_DeInit(NX_IP* ip);
unsigned Http_AuthenticationCheck(NX_HTTP_SERVER* server, unsigned type, const char* resource, const char** name,
                                  const char** password, const char** realm);
unsigned Http_RequestNotify(NX_HTTP_SERVER* server, unsigned type, const char* resource, NX_PACKET* request);

// The block a register name gives for a format of `bits` bits (single_bit: BOOL); {0, 0} when
// the name is not one.
DprRegBlock MakeRegBlock(const char* reg, uint32_t bits, bool single_bit);
const HttpFormat* HttpFindFormat(const char* name);
// URL-decodes in into out: "+" a blank, "%" and two hexadecimal digits the character (else the
// "%" stays), characters outside 32-126 blanks; stops at "&" when form is set, or after 63
// characters; trailing blanks go. The length.
size_t HttpUrlDecode(const char* in, char* out, size_t size, bool form);
