#!/usr/bin/env bash
# The programs' code outside port/ names no system interface: no system
# header, no test of the platform it is built for, no POSIX or Windows call.
# And no GMP *_ui/*_si call takes a computed value, whose unsigned long has
# 32 bits on Windows (only small literals are safe).
#
# The Linux-only measuring tools of bench/ (named *_linux.cc, built on
# Linux alone: the null server on epoll and io_uring) are the exception:
# they measure the system's own interfaces, and no other folder may have one.
#
#   platform_seam.sh SOURCE_DIR
set -uo pipefail
cd "$1" || exit 2
dirs=(server exchange transport counters crypto client util bench)
linux_only=(--exclude='*_linux.cc')
status=0
report() {  # $1: what; stdin: grep -n hits
  local hits
  hits=$(cat)
  if [ -n "$hits" ]; then
    echo "outside port/: $1:"
    echo "$hits"
    status=1
  fi
}
headers='unistd|fcntl|sched|signal|poll|dirent|netdb|pthread|windows|winsock2?|ws2tcpip|mstcpip|mswsock|iphlpapi|io|process|sys/[a-z_]+|netinet/[a-z_]+|arpa/[a-z_]+|systemd/[a-z_-]+'
report "Linux-only files outside bench/" < <(find server exchange transport counters crypto client util -name '*_linux.cc')
report "system headers" < <(grep -rnE "${linux_only[@]}" "^[[:space:]]*#[[:space:]]*include[[:space:]]*<($headers)\.h>" "${dirs[@]}")
report "platform tests" < <(
  grep -rnE "${linux_only[@]}" '^[[:space:]]*#[[:space:]]*(if|ifdef|ifndef|elif).*(_WIN32|_WIN64|__MINGW|__linux|__unix|__APPLE__|_POSIX|__FreeBSD|_MSC_VER)' \
    "${dirs[@]}")
# Asio's choice of backend (ASIO_HAS_IO_URING, ASIO_HAS_EPOLL, ...) is
# tested in transport/backend.h alone, which tells the rest (backend::name):
# the two programs are built from the same sources, and what differs
# between their backends is decided in one place. Not even port/ tests it.
report "tests of Asio's backend outside transport/backend.h" < <(
  grep -rnE '^[[:space:]]*#[[:space:]]*(if|ifdef|ifndef|elif)([^[:alnum:]_].*)?ASIO_HAS_|defined[[:space:]]*\(?[[:space:]]*ASIO_HAS_' \
    "${dirs[@]}" port --include='*.cc' --include='*.h' | grep -v '^transport/backend\.h:' | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//')
# Calls: the global-namespace ones (::write, ::setsockopt...) and the names
# that only a system interface has, qualified or not.
generic='write|read|close|open|pipe|dup|dup2|fcntl|ioctl|raise|kill|signal|getpid|_write|_isatty|tzset'
unique='pipe2|setsockopt|getsockopt|getsockname|sigaction|isatty|getrlimit|setrlimit|sched_getaffinity|clock_gettime|localtime_r|localtime_s|sd_[a-z_]+|WSA[A-Za-z]+|SetConsole[A-Za-z]+|CreateEvent[AW]?|OpenEvent[AW]?|GetThreadTimes|GetProcessAffinityMask'
report "system calls" < <(
  grep -rnE "(^|[^[:alnum:]_])(::|std::)($generic|$unique)\(|(^|[^[:alnum:]_:.>])($unique)\(" "${dirs[@]}" \
    --include='*.cc' --include='*.h' "${linux_only[@]}" | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//')
report "GMP unsigned long arguments" < <(
  grep -rnE 'mpz_[a-z_0-9]+_(ui|si)\([^;]*,[[:space:]]*[A-Za-z_][A-Za-z_0-9.>-]*\)' crypto exchange transport counters)
[ "$status" -eq 0 ] && echo "platform seam: no system interface outside port/ in ${dirs[*]}"
exit "$status"
