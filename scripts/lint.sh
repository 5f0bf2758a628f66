#!/usr/bin/env bash
# Static analysis: first the layer rule and the format (no build needed), then clang-tidy (checks in
# .clang-tidy) and cppcheck over every source file of the compile database. Fails on any
# finding. Run after a build (scripts/test.sh makes one).
#
#   scripts/lint.sh [BUILD]    all of it, over the compile database of BUILD (default build/)
#   scripts/lint.sh --layers   the layer rule alone (scripts/lint-probe.sh runs it on a copy)
set -euo pipefail
cd "$(dirname "$0")/.."
layers_only=false
[[ ${1:-} == --layers ]] && layers_only=true
build_dir=${1:-build}

# The layer rule: only src/host/ talks to the system. Everywhere else under src/ and tools/ a
# finding is
# - an include of a POSIX or Linux header (the list below, sys/*, linux/*, arpa/*, netinet/*,
#   net/*), of <csignal>, <filesystem> or <fstream>;
# - a call of a function that those headers declare: plain or "::name(", but not a member call,
#   a call qualified by a namespace or class of the project's, or a declaration of a function of
#   that name. The list is what gcc finds declared when it compiles each of those headers alone
#   in GNU mode, and the POSIX and GNU parts of <stdio.h>, <stdlib.h> and <time.h> (mkostemp,
#   realpath, popen, ...): less what the ISO C headers declare in strict ISO C mode, so that
#   malloc, strtol and memcpy stay, and less the string functions of <string.h> and <strings.h>
#   (strdup, memmem), which some of those headers include and which reach no system;
# - a call of one of the ISO C functions below that reach the system, also as "std::name(" (so is
#   std::remove of <algorithm>, which has the name: std::erase does its work);
# - any use of std::filesystem or of a file stream (std::ifstream, ofstream, fstream, filebuf).
# <cstdio> stays for printing and formatting, which the tools do. Unit tests (*_test.cpp) may use
# the system to build their fixtures, as tests/, fuzz/ and bench/ do.
#
# The compiler cannot enforce this by itself: with g++ 12, <memory> alone declares close, unlink,
# fork, setuid and syscall (through <pthread.h> and <unistd.h>). So the names are looked for
# here, and the headers of src/host/ that such a source includes must bring in no banned header
# of their own (check_header_closure): what a header adds besides the C++ standard library.
posix_headers="unistd.h fcntl.h dirent.h signal.h poll.h spawn.h pwd.h grp.h dlfcn.h pthread.h
  sched.h termios.h utime.h ftw.h fts.h glob.h mntent.h semaphore.h mqueue.h aio.h pty.h utmp.h
  utmpx.h shadow.h syslog.h netdb.h ifaddrs.h wordexp.h arpa/inet.h netinet/in.h net/if.h"
gnu_c_headers="stdio.h stdlib.h time.h"
iso_c_headers="assert.h complex.h ctype.h errno.h fenv.h float.h inttypes.h iso646.h limits.h
  locale.h math.h setjmp.h signal.h stdalign.h stdarg.h stdatomic.h stdbool.h stddef.h stdint.h
  stdio.h stdlib.h stdnoreturn.h string.h tgmath.h threads.h time.h uchar.h wchar.h wctype.h"
string_headers="string.h strings.h"
iso_system_calls="fopen freopen remove rename tmpfile tmpnam system getenv signal raise"
# shellcheck disable=SC2086  # the lists above are words
banned_headers="$(printf '%s|' $posix_headers | sed 's/\./\\./g')(?:sys|linux|arpa|netinet|net)/[^>]+|csignal|filesystem|fstream"
banned_uses='std\s*::\s*(?:filesystem|(?:basic_)?[io]?fstream|(?:basic_)?filebuf)\b'

# The sources the rule covers, one a line.
covered_sources() {
  find src tools \( -name '*.h' -o -name '*.cpp' \) -not -path 'src/host/*' \
    -not -name '*_test.cpp' | LC_ALL=C sort
}

# Compiles a C file that includes only HEADER, in MODE (gnu or iso), and writes the declarations
# gcc saw to OUT.aux. A header that stops with #error is for another machine and declares nothing.
# shellcheck disable=SC2317  # run by xargs
declarations_of() {
  local mode=$1 header=$2 out=$3 flags=(-std=gnu17 -D_GNU_SOURCE)
  [[ $mode == iso ]] && flags=(-std=c17)
  printf '#include <%s>\n' "$header" >"$out.c"
  gcc "${flags[@]}" -fsyntax-only -aux-info "$out.aux" "$out.c" 2>"$out.err" && return 0
  grep -q 'error: #error' "$out.err" && { : >"$out.aux"; return 0; }
  cat "$out.err" >&2
  return 1
}
export -f declarations_of

# The names of the functions that -aux-info files declare, one a line, sorted. A line is
# "/* where */ extern TYPE NAME (PARAMETERS);": the name is the first word before a "(" that does
# not open a declarator such as "(*".
declared_names() {
  cat "$@" | perl -ne 's{^/\*.*?\*/\s*}{}; while (/(\w+) \((?!\*)/g) { print "$1\n"; last }' |
    LC_ALL=C sort -u
}

# The folders gcc searches for <...> in LANGUAGE (c or c++), one a line.
include_dirs() {
  gcc -x"$1" -E -v /dev/null 2>&1 >/dev/null | sed -n '/^#include <\.\.\.>/,/^End/s/^ //p'
}

# Every function the POSIX and Linux headers declare, less ISO C's and the string functions', one
# a line.
banned_functions() {
  local scratch sys=() linux dir header i=0
  scratch=$(mktemp -d)
  # shellcheck disable=SC2064
  trap "rm -rf '$scratch'" RETURN
  for dir in $(include_dirs c); do
    for header in "$dir"/sys/*.h; do [[ -e $header ]] && sys+=("sys/${header##*/}"); done
  done
  ((${#sys[@]} > 0)) || { echo "layers: no sys/*.h under gcc's include folders" >&2; return 1; }
  # The Linux headers the code uses: their own, or the C library's through them.
  linux=$(grep -rhoE '^#\s*include\s*<linux/[^>]+>' src tools | sed -E 's/.*<(.*)>/\1/' |
            LC_ALL=C sort -u)
  {
    for header in $posix_headers "${sys[@]}" $linux $gnu_c_headers; do
      printf 'gnu %s %s/banned%d\n' "$header" "$scratch" $((i++))
    done
    for header in $iso_c_headers; do printf 'iso %s %s/kept%d\n' "$header" "$scratch" $((i++)); done
    for header in $string_headers; do printf 'gnu %s %s/kept%d\n' "$header" "$scratch" $((i++)); done
  } | xargs -P "$(nproc)" -L 1 bash -c 'declarations_of "$@"' _ || return 1
  LC_ALL=C comm -23 <(declared_names "$scratch"/banned*.aux) <(declared_names "$scratch"/kept*.aux)
}

# The calls, includes and uses above, in every covered source. Prints "file:line: what: text".
check_calls() {
  local files functions
  mapfile -t files < <(covered_sources)
  functions=$(banned_functions) || return 1
  [[ $functions == *$'\nclose\n'* && $functions == *$'\nmkostemp\n'* ]] ||
    { echo "layers: gcc declared no close or mkostemp in the POSIX headers" >&2; return 1; }
  BANNED_FUNCTIONS=$functions ISO_SYSTEM_CALLS=$iso_system_calls BANNED_HEADERS=$banned_headers \
    BANNED_USES=$banned_uses perl - "${files[@]}" <<'PERL'
use strict;
use warnings;
my %posix = map { $_ => 1 } split " ", $ENV{BANNED_FUNCTIONS};
my %iso = map { $_ => 1 } split " ", $ENV{ISO_SYSTEM_CALLS};
my $headers = $ENV{BANNED_HEADERS};
my $uses = $ENV{BANNED_USES};
my $keywords = qr/^(?:return|else|do|case|throw|co_return|new|delete|not|and|or)$/;
my $found = 0;

sub finding {
  my ($file, $line, $what, $text) = @_;
  printf "%s:%d: %s: %s\n", $file, $line, $what, $text;
  $found++;
}

for my $file (@ARGV) {
  open my $in, "<", $file or die "$file: $!\n";
  my $text = do { local $/; <$in> };
  my @raw = split /\n/, $text, -1;
  # Strings, character literals and comments call nothing; the line count stays.
  $text =~ s{("(?:[^"\\\n]|\\.)*")|('(?:[^'\\\n]|\\.)')|(//[^\n]*)|(/\*.*?\*/)}
            {defined $1 ? '""' : defined $2 ? "''" : defined $3 ? '' : "\n" x ($4 =~ tr/\n//)}gse;
  my @code = split /\n/, $text, -1;
  for my $i (0 .. $#code) {
    if ($raw[$i] =~ /^\s*#\s*include\s*<((?:$headers))>/) {
      finding($file, $i + 1, "<$1>", $raw[$i]);
      next;
    }
    if ($code[$i] =~ /\b($uses)/) {
      finding($file, $i + 1, $1, $raw[$i]);
      next;
    }
    while ($code[$i] =~ /\b(\w+)\s*\(/g) {
      my $name = $1;
      next unless $posix{$name} || $iso{$name};
      my $before = substr($code[$i], 0, $-[0]);
      if ($before =~ /(?:^|[^\w:])(std)?::\s*$/) {                 # ::name( or std::name(
        next if defined $1 && !$iso{$name};
        finding($file, $i + 1, "$name()", $raw[$i]);
        next;
      }
      next if $before =~ /(?:::|\.|->)\s*$/;                        # qualified or member
      # "Type name(", "Type& name(", "Type* name(": a declaration of a function of that name.
      next if $before =~ /(\w+|>)(?:\s+|\s*(?:&|\*+)\s*)$/ && ($1 eq ">" || $1 !~ $keywords);
      finding($file, $i + 1, "$name()", $raw[$i]);
    }
  }
}
exit($found ? 1 : 0);
PERL
}

# Every header of src/host/ that a covered source includes, preprocessed alone over a C++
# standard library of empty files: what it brings in is then only its own, and none of that may
# be a banned header. <sys/cdefs.h> is the C library's own macros, which every C header
# includes; it declares nothing. Prints "header: <banned> through <first>, in the project header
# that includes <first>" for each way in.
check_header_closure() {
  local scratch dir file header status=0
  scratch=$(mktemp -d)
  # shellcheck disable=SC2064
  trap "rm -rf '$scratch'" RETURN
  mkdir "$scratch/std"
  for dir in $(include_dirs c++ | grep -E '/c\+\+/[0-9]+$'); do
    for file in "$dir"/*; do  # <memory>, not the C headers' wrappers such as <stdlib.h>
      [[ -f $file && ${file##*/} != *.* ]] && : >"$scratch/std/${file##*/}"
    done
  done
  [[ -e $scratch/std/memory ]] || { echo "layers: no C++ standard library found" >&2; return 1; }
  local -a system_dirs flags library_flags
  read -ra library_flags < <(pkg-config --cflags-only-I libplist-2.0 libsystemd sqlite3 libsodium \
                               libseccomp 2>/dev/null || true)
  mapfile -t system_dirs < <(include_dirs c++ | grep -vE '/c\+\+/' | awk '{print length, $0}' |
                               sort -rn | cut -d' ' -f2-)
  flags=(-std=c++20 -E -H -nostdinc++ -isystem "$scratch/std" -Isrc "${library_flags[@]}")
  for header in $(covered_sources | xargs grep -hoE '^\s*#\s*include\s*"host/[^"]+"' |
                    sed -E 's/.*"(.*)"/\1/' | LC_ALL=C sort -u); do
    printf '#include "%s"\n' "$header" >"$scratch/probe.cpp"
    g++ "${flags[@]}" "$scratch/probe.cpp" -o /dev/null 2>"$scratch/tree" ||
      { cat "$scratch/tree" >&2; return 1; }
    HEADER=$header BANNED_HEADERS=$banned_headers STD=$scratch/std \
      SYSTEM_DIRS="$(printf '%s\n' "${system_dirs[@]}")" perl -e '
        my @dirs = ($ENV{STD}, split /\n/, $ENV{SYSTEM_DIRS});
        my $banned = qr/^(?:$ENV{BANNED_HEADERS})$/;
        my $found = 0;
        my (@names, @paths);  # at each depth: the include name ("" for a project file), the path
        while (<STDIN>) {
          next unless /^(\.+) (\S+)$/;
          my ($depth, $path) = (length $1, $2);
          my ($dir) = grep { index($path, "$_/") == 0 } @dirs;
          my $name = defined $dir ? substr($path, length($dir) + 1) : "";
          $#names = $#paths = $depth - 2;
          my $inside = grep { $_ =~ $banned } @names;
          push @names, $name;
          push @paths, $path;
          next if $inside || $name eq "" || $name eq "sys/cdefs.h" || $name !~ $banned;
          my ($by) = grep { $names[$_] eq "" } reverse 0 .. $#names;
          my ($first) = grep { $_ ne "" } @names[$by + 1 .. $#names];
          (my $where = $paths[$by]) =~ s{^src/}{};
          print "$ENV{HEADER}: <$name>", ($first eq $name ? "" : " through <$first>"),
                ($where eq $ENV{HEADER} ? "" : ", in $where"), "\n";
          $found++;
        }
        exit($found ? 1 : 0);' <"$scratch/tree" || status=1
  done
  return "$status"
}

check_layers() {
  local status=0
  check_calls || status=1
  check_header_closure || status=1
  ((status == 0)) || echo "layers: the system used outside src/host/" >&2
  return "$status"
}

# The format: every C++ source as Debian 12's clang-format writes it (.clang-format).
check_format() {
  local files
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
  clang-format --dry-run --Werror "${files[@]}"
}

if $layers_only; then
  check_layers
  exit
fi

status=0
echo "layers"
check_layers || status=1
echo "format"
check_format || status=1

db="$build_dir/compile_commands.json"
[[ -f $db ]] || { echo "lint: no $db; build first (scripts/test.sh --build-only)" >&2; exit 2; }

# Every project source in the database (not the files CMake generates), relative to the top.
mapfile -t sources < <(grep -o '"file": *"[^"]*"' "$db" | sed 's/"file": *"\(.*\)"/\1/' |
                        sed "s|^$PWD/||" | grep -E '^(src|tests|fuzz|tools|bench)/' | sort -u)
((${#sources[@]} > 0)) || { echo "lint: no sources in $db" >&2; exit 2; }

echo "clang-tidy: ${#sources[@]} files"
if ! printf '%s\0' "${sources[@]}" |
    xargs -0 -P "$(nproc)" -n 4 clang-tidy -p "$build_dir" --quiet 2>/dev/null >"$build_dir/clang-tidy.log"; then
  status=1
fi
if grep -qE '(warning|error):' "$build_dir/clang-tidy.log"; then
  grep -E -A3 '(warning|error):' "$build_dir/clang-tidy.log" >&2
  status=1
fi

echo "cppcheck"
if ! cppcheck --project="$db" --library=googletest --library=posix --std=c++20 \
    --enable=warning,performance,portability --inline-suppr --quiet -j "$(nproc)" \
    --suppressions-list=scripts/cppcheck-suppressions.txt --error-exitcode=1; then
  status=1
fi
((status == 0)) && echo "lint: clean"
exit "$status"
