// Wi-Fi manager: the USB adapter as an access point on "uap0" or a station on "mlan0", driven
// through the board's Wi-Fi script in the root shell.
#pragma once

#include <cstddef>
#include <cstdint>

// Modes: the requested and commanded mode also take the transitional values.
constexpr uint8_t WIFI_OFF = 0, WIFI_ACCESS_POINT = 1, WIFI_STATION = 2, WIFI_RECONFIGURE = 3, WIFI_DISABLE = 4,
                  WIFI_LOAD = 5, WIFI_UNLOAD = 6, WIFI_SCAN = 7;

// Manager states.
constexpr uint32_t WIFI_ST_CONFIGURE = 0, WIFI_ST_ACCESS_POINT = 1, WIFI_ST_SCAN = 2, WIFI_ST_STATION = 3,
                   WIFI_ST_DISABLE = 4, WIFI_ST_LOAD = 5, WIFI_ST_UNLOAD = 6, WIFI_ST_SUPERVISE = 7;

// Station link states.
constexpr uint8_t WIFI_LINK_IDLE = 0, WIFI_LINK_CONNECTED = 1, WIFI_LINK_CONNECTING = 2, WIFI_LINK_LOST = 3;

// Status word.
constexpr uint16_t WIFI_STS_ADAPTER = 0x0001, WIFI_STS_AP_UP = 0x0002, WIFI_STS_CONNECTED = 0x0004,
                   WIFI_STS_SSID_BAD = 0x0010, WIFI_STS_PASS_BAD = 0x0020, WIFI_STS_DEFAULT = 0x0040,
                   WIFI_STS_SIGNAL = 0x0F00, WIFI_STS_FAILURES = 0xF000;
constexpr uint16_t WIFI_SIGNAL_STRONG = 0x400, WIFI_SIGNAL_GOOD = 0x300, WIFI_SIGNAL_FAIR = 0x200,
                   WIFI_SIGNAL_WEAK = 0x100;

// The Wi-Fi record of the stored I/O configuration: little-endian, unaligned.
constexpr uint16_t WIFI_RECORD_TYPE = 0xEF02;
constexpr size_t WIFI_CONF_SIZE = 221;
namespace wifi_conf {
constexpr size_t FLAGS = 0, COUNTRY_FLAG = 2, AP_OPTION = 3, MODE = 4, AP_SECURITY = 5, ST_SECURITY = 6,
                 AP_CHANNEL = 7, MODE_REG = 9, AP_SSID_REG = 13, AP_PASS_REG = 17, AP_SECURITY_REG = 21,
                 AP_CHANNEL_REG = 25, ST_SSID_REG = 29, ST_PASS_REG = 33, ST_SECURITY_REG = 37, STATUS_REG = 41,
                 AP_SSID = 45, AP_PASS = 77, ST_SSID = 109, ST_PASS = 141, COUNTRY = 173, APPLY_BIT = 205;
constexpr size_t TEXT = 32;  // every text field of the record
// Register-source flags: the setting comes from its register instead of the record.
constexpr uint16_t FROM_REG_MODE = 0x01, FROM_REG_AP_SSID = 0x02, FROM_REG_AP_PASS = 0x04,
                   FROM_REG_AP_SECURITY = 0x08, FROM_REG_AP_CHANNEL = 0x10, FROM_REG_ST_SSID = 0x20,
                   FROM_REG_ST_PASS = 0x40, FROM_REG_ST_SECURITY = 0x80, ST_OPTION = 0x100;
}  // namespace wifi_conf

extern uint8_t wifiConf[WIFI_CONF_SIZE];

struct WifiControlFlow {
    uint32_t state;
    uint8_t configured_mode;
    uint8_t mode;            // requested mode; the Ethernet supervisor serves uap0 in 1, mlan0 in 2
    uint8_t commanded_mode;  // the mode last commanded to the script
    uint8_t taken_mode;      // the mode setting last taken from the record or its register
    uint8_t reconfigure;
    uint8_t reread;
    uint8_t retry;
    uint8_t ap_up;
    uint8_t st_connected;
    uint8_t ap_status;       // the access point's result is pending
    uint8_t hw_present;      // a Wi-Fi adapter is fitted
    uint8_t hw_present_last;
    uint8_t mac_read;
    uint8_t restarted;       // the supervisor restarted the services of interfaces 2 and 3 for the mode
    char mac[32];

    char ap_ssid[33];
    char ap_pass[33];
    uint16_t ap_security;    // security code sent to the script
    uint16_t ap_channel_sel;
    uint8_t ap_channel;
    char country[33];
    uint8_t ap_option;
    uint32_t ap_address;
    uint8_t ap_failures;

    char st_ssid[37];
    char st_pass[37];
    uint16_t st_security;
    uint8_t st_option;
    uint8_t st_texts_ok;     // the station's texts may go to the script
    uint8_t link_state;
    uint8_t quality;
    uint8_t renew_pending;
    uint32_t st_address;

    uint16_t status;
    uint32_t step_timer;     // the state's own wait, 100-us ticks
    uint32_t poll_timer;     // status-file reads and supervision periods
    uint32_t hw_timer;       // the once-a-second adapter check
    uint32_t config_check;   // check word of the I/O configuration last seen
    uint8_t config_seen;
    uint8_t download_done;
    uint8_t download_wait;
};

extern WifiControlFlow wifiCntFlw;

int WiFi_Init(WifiControlFlow* cntflw);
int WiFi_Scan(WifiControlFlow* cntflw);
// Samples the station's link quality; called by the watchdog thread every 500 ms. 1 done, 0 when
// the request fails.
int watchdogStModeStatus();
// The last sampled link quality and signal level (dBm).
void getStModeStatus(uint8_t* quality, int16_t* level);
// Copies the first Wi-Fi record of the I/O configuration into wifiConf: 1 found, 0 none (then
// wifiConf is cleared).
int wifiConfigDownload(const uint8_t* records);
// Adapter check: 1 when the USB ids name a supported adapter.
int wifiHwStatus();
// Reads the station interface's hardware address into cntflw->mac: 1 read, 0 not.
int getMacAddress(WifiControlFlow* cntflw);
// "a.b.c.d" of a host-order address into out (at least 16 bytes).
void getIpString(uint32_t address, char* out, size_t size);
// Writes 1, 8, 16 or 32 bits of value to the status register + offset; nothing without one.
void setWifiStatusReg(uint32_t offset, uint32_t value, uint32_t bits);
// test 0 stamps the timer; test 1 returns 1 (and clears the timer) once ticks 100-us ticks passed.
int nonBlkDelay(uint32_t* timer, uint32_t ticks, int test);
// Writes the script line of a command mode (WIFI_ACCESS_POINT, WIFI_STATION, WIFI_DISABLE,
// WIFI_LOAD, WIFI_UNLOAD, WIFI_SCAN): 1 written, 0 not.
int sendCmdToMscript(WifiControlFlow* cntflw, int command);

// One argument for the root shell: the text in single quotes, a quote inside as '\''. False when
// the text holds a control character (newline included) or the result does not fit.
bool WifiShellQuote(const char* text, size_t length, char* out, size_t size);
// The unit's own access-point passphrase: read from the configuration drive, or drawn once at
// random and stored there readable by the owner only. False when none can be had.
bool WifiUnitPassphrase(char* out, size_t size);
// Station signal bits of a sampled link: 0 when the sample shows no link.
uint16_t WifiSignalBits(uint8_t quality, int16_t level);
