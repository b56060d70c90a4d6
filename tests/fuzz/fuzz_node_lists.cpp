// Node lists of the remote I/O scanners as the programming tool downloads them, and BOOTP
// requests: any record content through indexing and a few scans of both CAN scanners, the
// Ethernet scanner's loading and the BOOTP reply. Every read must stay inside the record.
// Input: one byte selecting the parser (0 the first CAN family, 1 the second, 2 the Ethernet
// list, 3 a BOOTP request), then the record's data exactly as stored (held in a buffer of its
// size at the end of the stored block, so a read past it leaves the block).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/util.h"
#include "drivers/bootp.h"
#include "drivers/etnio.h"
#include "drivers/network.h"
#include "drivers/scanner.h"
#include "drivers/sr_tvcan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    static bool started = false;
    if (!started) {
        started = true;
        NetParams p {};
        p.tick_us = 100;
        p.baud = 3;
        p.mode = 1;
        p.first_id = 1;
        p.id_count = 1;
        Net_Init(&p);
        _Can_SetEvent(0, 0, nullptr);
    }
    const uint8_t selector = data[0] & 3;
    const uint8_t* body = data + 1;
    const uint32_t length = static_cast<uint32_t>(size - 1);
    if (selector == 3) {
        uint8_t out[BOOTP_MESSAGE];
        BootPReply(body, length, 0xC0A80032, 0xC0A800F0, 0xFFFFFF00, out);
        return 0;
    }
    if (selector == 2) {
        EtnIoInterfaceState st {};
        EtnIoLoad(st, 0, body, length);
        return 0;
    }
    // The list: one record of the scanner's type, padded, then the list's end, placed so that
    // the block's stored size ends right after it.
    const uint16_t type = selector == 0 ? 0xCF00 : 0xCF02;
    const uint32_t padded = (length + 3u) & ~3u;
    const uint32_t total = 4 + padded + 4;
    uint8_t* list = io_config_bl.data + sizeof io_config_bl.data - total;
    PutLe16(list, type);
    PutLe16(list + 2, static_cast<uint16_t>(length));
    std::memcpy(list + 4, body, length);
    std::memset(list + 4 + length, 0, padded - length);
    PutLe16(list + 4 + padded, 0xFFFF);
    PutLe16(list + 4 + padded + 2, 0xFFFF);
    io_config_bl.size = sizeof io_config_bl.data;
    Reg_SetWord(SR_Word(5), 2);
    _Can_FlushTx(0);
    if (selector == 0) {
        InitKovoScanner(list);
        for (int i = 0; i < 4; ++i)
            KovoScanner();
    } else {
        Sr_TvcanInit(list);
        for (int i = 0; i < 4; ++i)
            Sr_TvcanIo();
    }
    return 0;
}
