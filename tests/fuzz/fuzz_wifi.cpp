// The stored Wi-Fi record and the register texts it names: the manager configures from arbitrary
// bytes (the record first, the rest laid into the registers its texts come from) and every line
// it writes for the root shell must be one line whose texts are whole single-quoted words, so
// that nothing of a text can reach the shell as syntax.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "board/board.h"
#include "core/hdisk.h"
#include "core/main.h"
#include "core/plc_regs.h"
#include "core/util.h"
#include "net/wifi.h"

namespace {

uint64_t g_ns = 1'000'000'000ull;
uint64_t Now() { return g_ns; }

constexpr uint32_t kTextRegs = 0x8000 + 1000 * 16;  // %R1001 on: where the texts are laid

// A line of the Wi-Fi script: its words outside quotes are plain, every quote is closed, and the
// only unquoted characters are letters, digits, blanks, dots and the line's end.
bool WellFormed(const std::string& line)
{
    if (line.empty() || line.back() != '\n')
        return false;
    bool quoted = false;
    for (size_t k = 0; k + 1 < line.size(); ++k) {
        const char c = line[k];
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
        if (c == '\'') {
            quoted = !quoted;
            continue;
        }
        if (quoted)
            continue;
        // A backslash outside quotes only ever escapes a quote: '\''.
        if (c == '\\') {
            if (line[k + 1] != '\'')
                return false;
            ++k;
            continue;
        }
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                           c == '.' || c == '/' || c == '_';
        if (!plain)
            return false;
    }
    return !quoted;
}

void Setup()
{
    Board_SetClock(Now);
    Board_Init();
    const std::string usb = Board_Path("/sys/devices/platform/fsl-ehci.0/usb2/2-1");
    std::filesystem::create_directories(usb);
    std::ofstream(usb + "/idVendor") << "1286\n";
    std::ofstream(usb + "/idProduct") << "2049\n";
    static int fd[2];
    if (pipe2(fd, O_CLOEXEC | O_NONBLOCK) != 0)
        __builtin_trap();
    MasterScriptPipefd[0] = fd[0];
    MasterScriptPipefd[1] = fd[1];
    MasterFilePresent = 0;
}

std::string Drain()
{
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = read(MasterScriptPipefd[0], buf, sizeof buf)) > 0;)
        all.append(buf, static_cast<size_t>(n));
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = (Setup(), true);
    (void)ready;
    uint8_t record[WIFI_CONF_SIZE] {};
    std::memcpy(record, data, std::min(size, sizeof record));
    // The texts of the registers: every text reference the record gives points into this area.
    uint8_t texts[4 * 32] {};
    if (size > sizeof record)
        std::memcpy(texts, data + sizeof record, std::min(size - sizeof record, sizeof texts));
    PlcReg_Set(kTextRegs, texts, 8 * sizeof texts);
    const size_t text_refs[] = {wifi_conf::AP_SSID_REG, wifi_conf::AP_PASS_REG, wifi_conf::ST_SSID_REG,
                                wifi_conf::ST_PASS_REG};
    for (size_t k = 0; k < 4; ++k)
        PutLe32(record + text_refs[k], kTextRegs + static_cast<uint32_t>(k) * 256);
    // Other references stay in the ordinary registers, where a write cannot restart the unit.
    const size_t refs[] = {wifi_conf::MODE_REG,   wifi_conf::AP_SECURITY_REG, wifi_conf::AP_CHANNEL_REG,
                           wifi_conf::ST_SECURITY_REG, wifi_conf::STATUS_REG, wifi_conf::APPLY_BIT};
    for (size_t at : refs)
        PutLe32(record + at, 0x8000 + GetLe32(record + at) % (2000 * 16));

    std::vector<uint8_t> block(4 + sizeof record + 3 + 4, 0);
    PutLe16(block.data(), WIFI_RECORD_TYPE);
    PutLe16(block.data() + 2, static_cast<uint16_t>(sizeof record));
    std::memcpy(block.data() + 4, record, sizeof record);
    PutLe16(block.data() + block.size() - 2, 0xFFFF);
    std::memcpy(io_config_bl.data, block.data(), block.size());
    io_config_bl.size = static_cast<uint32_t>(block.size());
    io_config_bl.check = crc16(block.data(), block.size());

    WiFi_Init(&wifiCntFlw);
    std::string out;
    for (int pass = 0; pass < 12; ++pass) {
        WiFi_Scan(&wifiCntFlw);
        g_ns += 3'000'000'000ull;
        out += Drain();
    }
    for (size_t at = 0; at < out.size();) {
        const size_t end = out.find('\n', at);
        if (end == std::string::npos || !WellFormed(out.substr(at, end - at + 1)))
            __builtin_trap();
        at = end + 1;
    }
    return 0;
}
