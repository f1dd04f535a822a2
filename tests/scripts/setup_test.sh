#!/usr/bin/env bash
# Runs scripts/setup against stand-ins for dpkg-query, apt-get, sudo, npm, node and python3 put
# first on PATH, and checks what it asks of them: one install of exactly the missing Debian
# packages, none when everything is there, and a clear stop when an install fails.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

stubs="$work/stubs"
mkdir -p "$stubs"
# dpkg-query -W -f=FORMAT PKG...: prints the installed ones; names in $STUB_MISSING are
# unknown to it, which makes it say so on stderr and exit 1, as the real one does.
cat >"$stubs/dpkg-query" <<'STUB'
#!/usr/bin/env bash
rc=0
for a in "$@"; do
  case "$a" in -*) continue ;; esac
  if grep -qx -- "$a" <<<"${STUB_MISSING// /$'\n'}"; then
    echo "dpkg-query: no packages found matching $a" >&2; rc=1
  else
    echo "$a installed"
  fi
done
exit $rc
STUB
cat >"$stubs/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "apt-get $*" >>"$STUB_LOG"
if [ "${1:-}" = install ] && [ -n "${STUB_APT_FAIL:-}" ]; then
  echo "E: Unable to locate package" >&2; exit 100
fi
exit 0
STUB
cat >"$stubs/sudo" <<'STUB'
#!/usr/bin/env bash
echo "sudo $*" >>"$STUB_LOG"
exec "$@"
STUB
cat >"$stubs/npm" <<'STUB'
#!/usr/bin/env bash
echo "npm $*" >>"$STUB_LOG"
mkdir -p node_modules
STUB
cat >"$stubs/node" <<'STUB'
#!/usr/bin/env bash
echo "v20.0.0"
STUB
# python3 -m venv DIR makes a venv whose pip only records what it is asked.
cat >"$stubs/python3" <<'STUB'
#!/usr/bin/env bash
echo "python3 $*" >>"$STUB_LOG"
if [ "${1:-}" = -m ] && [ "${2:-}" = venv ]; then
  mkdir -p "$3/bin"
  printf '#!/usr/bin/env bash\necho "venv-python $*" >>"$STUB_LOG"\n' >"$3/bin/python"
  printf '#!/usr/bin/env bash\necho "pip $*" >>"$STUB_LOG"\n' >"$3/bin/pip"
  chmod +x "$3/bin/python" "$3/bin/pip"
fi
STUB
chmod +x "$stubs"/*

# A checkout holding only what setup reads.
new_checkout() {
  local dir="$work/checkout-$1"
  mkdir -p "$dir/scripts" "$dir/resources" "$dir/tests"
  cp "$root/scripts/setup" "$dir/scripts/setup"
  cp "$root/package-lock.json" "$dir/"
  cp "$root/resources/requirements.txt" "$dir/resources/"
  cp "$root/tests/requirements.txt" "$dir/tests/"
  echo "$dir"
}

run_setup() {  # run_setup <name> <missing packages...>; sets $out, $status, $log
  local name="$1"; shift
  local dir; dir="$(new_checkout "$name")"
  log="$work/$name.log"; : >"$log"
  out="$(cd "$dir" && STUB_LOG="$log" STUB_MISSING="$*" PATH="$stubs:/usr/bin:/bin" \
    scripts/setup 2>&1)"
  status=$?
}

# 1. Two packages missing: one install naming exactly those two, after one update.
run_setup some-missing ccache chromium
[ "$status" -eq 0 ] || fail "missing packages: setup exited $status: $out"
installs="$(grep -c '^apt-get install' "$log")"
[ "$installs" -eq 1 ] || fail "missing packages: $installs apt-get installs, expected 1"
line="$(grep '^apt-get install' "$log")"
got="$(tr ' ' '\n' <<<"$line" | grep -v -e '^-' -e '^apt-get$' -e '^install$' | sort | tr '\n' ' ')"
[ "$got" = "ccache chromium " ] || fail "missing packages: installed '$got', expected 'ccache chromium '"
grep -q '^npm ci' "$log" || fail "missing packages: npm ci was not run"
grep -q '^pip install' "$log" || fail "missing packages: pip install was not run"

# 2. Everything there: no apt-get at all.
run_setup all-present
[ "$status" -eq 0 ] || fail "all present: setup exited $status: $out"
if grep -q '^apt-get' "$log"; then fail "all present: apt-get was called: $(grep '^apt-get' "$log")"; fi

# 3. The install fails: non-zero status, a message naming the step, nothing run after it.
STUB_APT_FAIL=1 run_setup install-fails libzip-dev
[ "$status" -ne 0 ] || fail "failing install: setup exited 0"
grep -qi 'debian' <<<"$out" || fail "failing install: no message naming the Debian step: '$out'"
if grep -q '^npm' "$log"; then fail "failing install: setup carried on to npm"; fi

# 4. The test environment gets the worker's libraries at the versions the tests were written
#    against: pip is given both lists, and the test list pins every library of the worker's.
run_setup pins
pip_line="$(grep '^pip install' "$log")"
for list in resources/requirements.txt tests/requirements.txt; do
  grep -q -- "-r $list" <<<"$pip_line" || fail "pins: pip was not given $list: '$pip_line'"
done
while read -r line; do
  case "$line" in ''|'#'*) continue ;; esac
  name="${line%%[<>=!~ ;[]*}"
  grep -qiE "^${name}==[^ ]+$" "$root/tests/requirements.txt" ||
    fail "pins: tests/requirements.txt has no exact pin for $name"
done <"$root/resources/requirements.txt"

# 5. The headless office converter is one of the packages: the tests run the real conversion.
office=(libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui)
run_setup office "${office[@]}"
[ "$status" -eq 0 ] || fail "office: setup exited $status: $out"
line="$(grep '^apt-get install' "$log")"
got="$(tr ' ' '\n' <<<"$line" | grep -v -e '^-' -e '^apt-get$' -e '^install$' | sort | tr '\n' ' ')"
want="$(printf '%s\n' "${office[@]}" | sort | tr '\n' ' ')"
[ "$got" = "$want" ] || fail "office: installed '$got', expected '$want'"
grep -q -- '--no-install-recommends' <<<"$line" || fail "office: recommends installed too: '$line'"

if [ "$failures" -gt 0 ]; then echo "setup_test: $failures failure(s)"; exit 1; fi
echo "setup_test: passed"
