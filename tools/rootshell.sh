#!/bin/sh
# Stand-in for the board's root command shell on the simulated board: installed as
# PLC_ROOT/opt/zelmar/MasterScript.sh, it reads the controller's command lines on its standard
# input and records each in PLC_ROOT/shell.log instead of running it. Restarting the FTP service
# of interface 0 or 1 ("start0"/"start1") leaves the marker the controller waits for; a DNS server
# handed over ("dnsSet_4_<interface>_<address>") is kept for its interface, and
# PLC_ROOT/etc/resolv.conf names the servers the interfaces have, eth0's first; 0.0.0.0 drops an
# interface's server and never takes away another's. A line that starts with an absolute path runs the board's script
# of that path below PLC_ROOT when there is one (the Wi-Fi script, PLC_ROOT/opt/zelmar/wifi/wifi.sh),
# its arguments taken as a shell takes them; only the script and its first argument are recorded,
# since the others may be a passphrase.
root="${PLC_ROOT:-/}"
log="$root/shell.log"
# Every line the controller writes ends in a NUL byte after its newline; the shell's read skips
# NUL bytes.
while IFS= read -r line; do
    case "$line" in
        /*)
            # The shell's own word splitting and quoting, as the board's shell runs the line; a
            # line it cannot parse would end this shell, so it is tried in a subshell first.
            if ! (eval "set -- $line") 2>/dev/null || ! eval "set -- $line"; then
                printf '%s\n' "${line%% *} (not a command line)" >> "$log"
                continue
            fi
            printf '%s\n' "$1${2+ $2}" >> "$log"
            script="$root$1"
            shift
            [ -f "$script" ] && sh "$script" "$@" </dev/null >> "$root/shell-scripts.log" 2>&1
            continue ;;
    esac
    printf '%s\n' "$line" >> "$log"
    case "$line" in
        start0|start1)
            n=$(( ${line#start} + 1 ))
            mkdir -p "$root/opt/zelmar/ftp" && : > "$root/opt/zelmar/ftp/started$n.txt" ;;
        dnsSet_4_[0-3]_*)
            n=${line#dnsSet_4_}
            n=${n%%_*}
            eval "dns$n=\${line##*_}"
            mkdir -p "$root/etc"
            for k in 0 1 2 3; do
                eval "d=\${dns$k:-0.0.0.0}"
                [ "$d" = 0.0.0.0 ] || printf 'nameserver %s\n' "$d"
            done > "$root/etc/resolv.conf.new" && mv "$root/etc/resolv.conf.new" "$root/etc/resolv.conf" ;;
    esac
done
