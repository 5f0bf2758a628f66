#!/bin/sh
# Fails when the program needs a shared library other than the C library: the helper links
# everything else in or loads it on first use, so that start-up maps libc alone.
needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p') || exit 1
[ -n "$needed" ] || { echo "no NEEDED entries read from $1" >&2; exit 1; }
others=$(printf '%s\n' "$needed" | grep -vxE 'libc[.]so[.]6|ld-linux-x86-64[.]so[.]2')
[ -z "$others" ] || { echo "$1 needs $others" >&2; exit 1; }
