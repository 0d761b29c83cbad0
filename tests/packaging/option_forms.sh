#!/usr/bin/env bash
# Every command line that the project ships (units, their environment file,
# man pages' examples, the container image, the Kubernetes and HAProxy
# files, the scripts) gives -addr and -verbose their value after "=", in
# the same argument. The option parser stops at the first argument that is
# not an option, so "-verbose false -addr 127.0.0.1:8081" listens on every
# address, and "-addr 127.0.0.1:8081 -verbose false" logs secrets: only the
# forms -addr=... and -verbose=false cannot go wrong.
#
#   option_forms.sh SOURCE_DIR      checks the shipped files
#   option_forms.sh --controls      checks the check, on lines of each kind
set -uo pipefail

# -addr followed, in another argument, by an address (host:port, or a
# variable); -verbose followed by a boolean word. Shell words, and the
# elements of JSON or YAML lists ("-addr", ":8081"). Prose that names an
# option ("its -addr option") is not a command line.
quote="[\"']"
separate="(\\s+|$quote?,\\s*$quote)$quote?"
pattern="-addr$separate[^\\s\"']*(:|\\\$)|-verbose$separate(1|0|t|f|T|F|true|false|TRUE|FALSE|True|False)\\b"

if [ "${1:-}" = --controls ]; then
  status=0
  while IFS='|' read -r expect line; do
    found=no
    grep -qP -- "$pattern" <<<"$line" && found=yes
    if [ "$found" != "$expect" ]; then
      echo "FAIL: the check says $found for: $line"
      status=1
    fi
  done <<'EOF'
yes|exec ./build/dhgreetd -addr :8081 "$@"
yes|  args: ["-addr", ":8081"]
yes|  CMD ["dhgreet", "-addr", "localhost:8081", "-timeout", "3s"]
yes|#   DHGREETD_OPTS="-addr 127.0.0.1:9000"
yes|exec dhgreet -addr "$address" -timeout 1s
yes|.BR "DHGREETD_OPTS=\(dq\-addr [::1]:8081\(dq" .
yes|dhgreetd -verbose false -addr=127.0.0.1:8081
yes|DHGREETD_OPTS="-verbose 0"
no|exec ./build/dhgreetd -addr=:8081 "$@"
no|  args: ["-addr=:8081"]
no|dhgreetd -verbose=false -addr=127.0.0.1:8081
no|dhgreetd -addr=127.0.0.1:8081 -verbose
no|# dhgreetd then ignores its -addr option.
no|# -verbose writes the secret exponent, the shared secret and the session key
no|.BI \-addr " address"
EOF
  [ $status = 0 ] && echo "the check tells the forms apart"
  exit $status
fi

cd "$1" || exit 2
files=(packaging/dhgreetd.service.in packaging/dhgreetd.socket packaging/dhgreetd.default packaging/debian/*
       Dockerfile scripts/*.sh)
while IFS= read -r file; do files+=("$file"); done < <(find deploy -type f | sort)
hits=$(grep -nP -- "$pattern" "${files[@]}")
# The man pages' command lines: their examples (.EX to .EE) and the
# DHGREETD_OPTS they show; their prose shows the wrong forms on purpose.
pages=(packaging/man/*.in)
hits+=$'\n'$(awk '/^\.EX/ { example = 1 } example || /DHGREETD_OPTS/ { print FILENAME ":" FNR ":" $0 } /^\.EE/ { example = 0 }' \
          "${pages[@]}" | grep -P -- "$pattern")
if [ -n "${hits//$'\n'/}" ]; then
  echo "FAIL: options given their value in another argument (write -addr=... and -verbose=false):"
  grep -v '^$' <<<"$hits"
  exit 1
fi
echo "$((${#files[@]} + ${#pages[@]})) shipped files: every -addr and -verbose takes its value after \"=\""
