// The controller's own settings in its firmware directory, which is the IEC runtime's directory
// as well: the board paths their readers open, and the one list of them that every door a peer
// has into that directory consults. No peer replaces, appends to, removes or reads them: they
// hold the programming link's access keys, the e-mail's trust anchor, the FTP daemon's accounts
// and what the root shell starts the network services with.
#pragma once

#include <string_view>

constexpr char TVCAN_SETTINGS[] = "/opt/zelmar/tvcan.cfg";          // challenge constants, access keys
constexpr char EMAIL_SETTINGS[] = "/opt/zelmar/email.cfg";          // trust anchor, clear-text login
constexpr char OEM_SETTINGS[] = "/opt/zelmar/oem.cfg";              // sign-on table of the OEM codes
constexpr char MAC_PREFIX_SETTINGS[] = "/opt/zelmar/mac_prefix";    // maker prefix of the first address
constexpr char SHELL_SETTINGS[] = "/opt/zelmar/main_conf";          // the root shell's network services
// Folders: everything in them.
constexpr char FTP_SETTINGS[] = "/opt/zelmar/ftp/";    // the FTP daemon's accounts and confinement lists
constexpr char WIFI_SETTINGS[] = "/opt/zelmar/wifi/";  // the Wi-Fi script and its status

constexpr std::string_view CONTROLLER_SETTINGS[] = {TVCAN_SETTINGS, EMAIL_SETTINGS, OEM_SETTINGS,
                                                    MAC_PREFIX_SETTINGS, SHELL_SETTINGS, FTP_SETTINGS,
                                                    WIFI_SETTINGS};

// A board path, as resolved (no "." or ".." parts, no links, no closing slash), that names one of
// them, one of their folders or lies in one: a folder moved away takes its files along, one put
// in its place brings others.
constexpr bool IsControllerSettings(std::string_view board_path)
{
    for (std::string_view s : CONTROLLER_SETTINGS)
        if (s.ends_with('/') ? board_path.starts_with(s.substr(0, s.size() - 1)) &&
                                   (board_path.size() == s.size() - 1 || board_path.starts_with(s))
                             : board_path == s)
            return true;
    return false;
}
