#!/bin/sh
# Stand-in for the board's root command shell on the simulated board: installed as
# PLC_ROOT/opt/zelmar/MasterScript.sh, it reads the controller's command lines on its standard
# input and records each in PLC_ROOT/shell.log instead of running it. Restarting the FTP service
# of interface 0 or 1 ("start0"/"start1") leaves the marker the controller waits for; a DNS server
# handed over ("dnsSet_4_<interface>_<address>") becomes the name server of PLC_ROOT/etc/resolv.conf,
# as the board's shell keeps it.
root="${PLC_ROOT:-/}"
log="$root/shell.log"
# Every line the controller writes ends in a NUL byte after its newline; the shell's read skips
# NUL bytes.
while IFS= read -r line; do
    printf '%s\n' "$line" >> "$log"
    case "$line" in
        start0|start1)
            n=$(( ${line#start} + 1 ))
            mkdir -p "$root/opt/zelmar/ftp" && : > "$root/opt/zelmar/ftp/started$n.txt" ;;
        dnsSet_*)
            mkdir -p "$root/etc" && printf 'nameserver %s\n' "${line##*_}" > "$root/etc/resolv.conf" ;;
    esac
done
