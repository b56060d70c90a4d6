#include "net/wifi.h"

// No Wi-Fi adapter is supported yet: the manager always finds none, so only eth0 and eth1 are
// served.
WifiControlFlow wifiCntFlw {};

int WiFi_Init(WifiControlFlow* cntflw)
{
    if (cntflw) {
        cntflw->hw_present = 0;
        cntflw->mode = WIFI_OFF;
    }
    return 1;
}

int WiFi_Scan(WifiControlFlow*) { return 1; }

int watchdogStModeStatus() { return 0; }
