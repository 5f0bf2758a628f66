#!/bin/sh
# Fails when the program holds libseccomp's code: its system-call filters are compiled to BPF
# when it is built, and it loads them with no library.
symbols=$(nm "$1") || exit 1
[ -n "$symbols" ] || { echo "no symbols read from $1" >&2; exit 1; }
found=$(printf '%s\n' "$symbols" | grep -E ' [TtDdBbRr] (seccomp_|_seccomp|db_col_|gen_bpf_)')
[ -z "$found" ] || { echo "$1 holds libseccomp: $found" >&2; exit 1; }
