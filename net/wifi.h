// Wi-Fi manager: the USB adapter as an access point on "uap0" or a station on "mlan0".
#pragma once

#include <cstdint>

// Wi-Fi modes.
constexpr uint8_t WIFI_OFF = 0, WIFI_ACCESS_POINT = 1, WIFI_STATION = 2;

// The part of the manager's control flow the Ethernet supervisor follows.
struct WifiControlFlow {
    uint32_t state;     // 0 configure, 1 access point, 2 scan, 3 station, 4 disable, ...
    uint8_t mode;       // current mode: WIFI_OFF, WIFI_ACCESS_POINT, WIFI_STATION
    uint8_t hw_present; // a Wi-Fi adapter is fitted
    uint8_t restarted;  // the supervisor restarted the services of interfaces 2 and 3 for the mode
    uint8_t ap_status;  // non-zero while the access point is being brought up
};

extern WifiControlFlow wifiCntFlw;

int WiFi_Init(WifiControlFlow* cntflw);
int WiFi_Scan(WifiControlFlow* cntflw);
// Samples the station's link quality; called by the watchdog thread every 500 ms. 1 done, 0 when
// the request fails.
int watchdogStModeStatus();
