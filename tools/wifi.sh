#!/bin/sh
# The board's Wi-Fi script on the simulated board: installed as PLC_ROOT/opt/zelmar/wifi/wifi.sh
# and run by the stand-in root shell (tools/rootshell.sh) for the controller's Wi-Fi lines.
#
# The air around the simulated adapter is PLC_ROOT/sim/wifi/networks, one network a line:
#   SSID <tab> passphrase <tab> level in dBm <tab> address/prefix the network's DHCP server gives
# Commands, as the controller sends them:
#   scan                      lists the networks in PLC_ROOT/tmp/wifilist.txt ("SSID<tab>level")
#   apMode SSID PASS ADDRESS SECURITY CHANNEL OPTION COUNTRY
#                             starts the access point: "uap0" up with ADDRESS/24 and the answer
#                             in PLC_ROOT/opt/zelmar/wifi/wifi_ap.sts ("0"; the first character of
#                             PLC_ROOT/sim/wifi/ap-answer instead when that file exists)
#   stMode SSID PASS          joins the network of that SSID and passphrase: the link statistics
#                             line of "mlan0" in PLC_ROOT/proc/net/wireless (quality 70, the
#                             network's level) and the network's address on "mlan0"; a network
#                             not found or a wrong passphrase leaves no link
#   disable                   both interfaces without address and down, no link statistics
#   load, unLoad              recorded only
# The arguments of the last apMode and stMode are kept as the board's script keeps its
# configuration, readable by the owner only: PLC_ROOT/sim/wifi/apMode.args and stMode.args, each
# argument followed by a NUL byte. Only veth links are changed, as the program's own network
# namespace has them; the program drives Wi-Fi only there.
root="${PLC_ROOT:-/}"
sim="$root/sim/wifi"
stats="$root/proc/net/wireless"
tab=$(printf '\t')
mkdir -p "$sim" "$root/proc/net" "$root/tmp" "$root/opt/zelmar/wifi"

# The program drives Wi-Fi only in a network namespace of its own, whose "mlan0" and "uap0" are
# veth links; an interface of another kind is never touched.
simulated_link() { ip -d link show dev "$1" 2>/dev/null | grep -qw veth; }

link() {  # interface, address/prefix or "" (down)
    simulated_link "$1" || return 0
    ip -4 addr flush dev "$1" 2>/dev/null
    if [ -n "$2" ]; then
        ip link set "$1" up && ip addr add "$2" dev "$1"
    else
        ip link set "$1" down
    fi
}

keep_args() {  # file, arguments...
    file="$1"
    shift
    (umask 077 && printf '%s\0' "$@" > "$file")
}

no_link() { rm -f "$stats"; }

cmd="$1"
[ $# -gt 0 ] && shift
case "$cmd" in
    scan)
        : > "$root/tmp/wifilist.tmp"
        [ -f "$sim/networks" ] && while IFS="$tab" read -r ssid pass level address; do
            [ -n "$ssid" ] && printf '%s\t%s\n' "$ssid" "$level" >> "$root/tmp/wifilist.tmp"
        done < "$sim/networks"
        mv "$root/tmp/wifilist.tmp" "$root/tmp/wifilist.txt" ;;
    apMode)
        keep_args "$sim/apMode.args" "$@"
        answer=0
        [ -f "$sim/ap-answer" ] && answer=$(head -c 1 "$sim/ap-answer")
        [ "$answer" = 0 ] && link uap0 "$3/24"
        printf '%s\n' "$answer" > "$root/opt/zelmar/wifi/wifi_ap.sts" ;;
    stMode)
        keep_args "$sim/stMode.args" "$@"
        no_link
        [ -f "$sim/networks" ] && while IFS="$tab" read -r ssid pass level address; do
            if [ "$ssid" = "$1" ] && [ "$pass" = "$2" ]; then
                printf 'Inter-| sta-|   Quality        |\n face | tus | link level noise |\n' > "$stats.tmp"
                printf ' mlan0: 0000   70.  %s.  -256        0      0      0      0      0        0\n' \
                    "$level" >> "$stats.tmp"
                mv "$stats.tmp" "$stats"
                link mlan0 "$address"
                break
            fi
        done < "$sim/networks" ;;
    disable)
        no_link
        link mlan0 ""
        link uap0 "" ;;
    load|unLoad) ;;
    *) echo "wifi.sh: unknown command $cmd" >&2; exit 1 ;;
esac
