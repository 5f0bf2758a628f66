#!/usr/bin/env bash
# Static analysis: first the layer rule and the format (no build needed), then clang-tidy (checks in
# .clang-tidy) and cppcheck over every source file of the compile database. Fails on any
# finding. Run after a build (scripts/test.sh makes one).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}

# The layer rule: only src/host/ talks to the system. Everywhere else under src/ and tools/ a
# finding is a call of one of these names (plain, "::name(" or "std::name(", but not a member
# call or a declaration of a function of that name); any use of std::filesystem or of a file
# stream (std::ifstream, ofstream, fstream, filebuf); a POSIX system header, <filesystem> or
# <fstream>. <cstdio> stays for printing and formatting, which the tools do; its calls that open,
# remove or rename files are on the list (so is std::remove of <algorithm>, which has the name:
# std::erase does its work). Unit tests (*_test.cpp) may use the system to build their fixtures,
# as tests/, fuzz/ and bench/ do.
banned_calls="open openat read write pread pwrite readv writev lseek fstat fstatat lstat stat
  statx statfs fstatfs statvfs fstatvfs fcntl ioctl umask setrlimit prlimit signal sigaction
  sigprocmask faccessat access isatty close close_range dup dup2 dup3 pipe pipe2 unlink
  unlinkat rename renameat renameat2 link linkat symlink symlinkat readlink readlinkat
  truncate ftruncate mkdir mkdirat rmdir mknod mknodat mkfifo mkfifoat opendir fdopendir
  readdir closedir chdir fchdir chroot sync syncfs fsync fdatasync sync_file_range
  fchown fchownat fchmod fchmodat chown lchown chmod futimens utimensat utime utimes
  getxattr lgetxattr fgetxattr setxattr lsetxattr fsetxattr listxattr llistxattr flistxattr
  removexattr lremovexattr fremovexattr flock sendfile copy_file_range mmap munmap
  fopen freopen fdopen tmpfile tmpnam popen pclose remove system
  getenv secure_getenv setenv unsetenv putenv clearenv
  kill setuid setgid setreuid setregid setresuid setresgid setgroups getuid geteuid getgid
  getegid getpid getppid gettid fork vfork execl execle execlp execv execvp execvpe execve
  execveat fexecve posix_spawn posix_spawnp waitpid wait4 socket socketpair connect sendmsg
  recvmsg sendto recvfrom poll ppoll nanosleep clock_gettime clock_nanosleep gettimeofday
  getrandom prctl syscall dlopen dlsym dlclose"
banned_headers='unistd\.h|fcntl\.h|sys/[^>]+|dirent\.h|signal\.h|csignal|poll\.h|spawn\.h|pwd\.h|grp\.h|dlfcn\.h|pthread\.h|sched\.h|termios\.h|linux/[^>]+|filesystem|fstream'
banned_uses='std\s*::\s*(?:filesystem|(?:basic_)?[io]?fstream|(?:basic_)?filebuf)\b'

check_layers() {
  local files
  mapfile -t files < <(find src tools \( -name '*.h' -o -name '*.cpp' \) -not -path 'src/host/*' \
                         -not -name '*_test.cpp' | sort)
  BANNED_CALLS=$banned_calls BANNED_HEADERS=$banned_headers BANNED_USES=$banned_uses \
    perl - "${files[@]}" <<'PERL'
use strict;
use warnings;
my $calls = join "|", split " ", $ENV{BANNED_CALLS};
my $headers = $ENV{BANNED_HEADERS};
my $uses = $ENV{BANNED_USES};
my $keywords = qr/^(?:return|else|do|case|throw|co_return|new|delete|not|and|or)$/;
my $found = 0;
for my $file (@ARGV) {
  open my $in, "<", $file or die "$file: $!\n";
  my $text = do { local $/; <$in> };
  my @raw = split /\n/, $text, -1;
  # Strings, character literals and comments call nothing; the line count stays.
  $text =~ s{("(?:[^"\\\n]|\\.)*")|('(?:[^'\\\n]|\\.)')|(//[^\n]*)|(/\*.*?\*/)}
            {defined $1 ? '""' : defined $2 ? "''" : defined $3 ? '' : "\n" x ($4 =~ tr/\n//)}gse;
  my @code = split /\n/, $text, -1;
  for my $i (0 .. $#code) {
    my $hit = $raw[$i] =~ /^\s*#\s*include\s*<(?:$headers)>/ || $code[$i] =~ /\b$uses/;
    while (!$hit && $code[$i] =~ /\b(?:$calls)\s*\(/g) {
      my $before = substr($code[$i], 0, $-[0]);
      if ($before =~ /(?:^|[^\w:])(?:std)?::\s*$/) { $hit = 1; last; }  # ::name( or std::name(
      next if $before =~ /(?:::|\.|->)\s*$/;                              # qualified or member
      # "Type name(", "Type& name(", "Type* name(": a declaration of a function of that name.
      next if $before =~ /(\w+|>)(?:\s+|\s*(?:&|\*+)\s*)$/ && ($1 eq ">" || $1 !~ $keywords);
      $hit = 1;
    }
    next unless $hit;
    printf "%s:%d: %s\n", $file, $i + 1, $raw[$i];
    $found++;
  }
}
if ($found) {
  print STDERR "layers: $found use(s) of the system outside src/host/\n";
  exit 1;
}
PERL
}

# The format: every C++ source as Debian 12's clang-format writes it (.clang-format).
check_format() {
  local files
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
  clang-format --dry-run --Werror "${files[@]}"
}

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
