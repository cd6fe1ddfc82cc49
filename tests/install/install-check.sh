#!/usr/bin/env bash
# install-check.sh [PACKAGEDIR] - install into a scratch prefix, or install
# the Debian packages in PACKAGEDIR (as root; removed again at the end), and
# use the result as another program would: the man pages lint clean, the
# C++ example and a C helper build through pkg-config alone, the example
# waits on a semaphore the helper posts, evsem answers, the systemd unit
# starts the prefix's program and verifies, and the sysusers.d entry parses.
#
# Needs cmake, g++, pkgconf, groff-base and dpkg-dev; systemd for the unit
# and user checks, which are skipped without it.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
packages=${1:-}
tmp=$(mktemp -d)
holder=
cleanup() {
	if [ -n "$holder" ]; then
		kill "$holder" 2>/dev/null || true
	fi
	if [ -n "$packages" ]; then
		apt-get purge -y -q dcd-tracker libdoscalls-dev >/dev/null || true
	fi
	rm -rf "$tmp"
}
trap cleanup EXIT

step() { printf '== install check: %s\n' "$*"; }
fail() { printf 'install-check: %s\n' "$*" >&2; exit 1; }

# expect STATUS OUTPUT COMMAND...: run it, compare status and both streams.
expect() {
	local want=$1 wantOut=$2 st=0 out
	shift 2
	out=$("$@" 2>&1) || st=$?
	if [ "$st" != "$want" ] || [ "$out" != "$wantOut" ]; then
		fail "$*: status $st, output '$out'; expected $want, '$wantOut'"
	fi
}

if [ -n "$packages" ]; then
	step "install the packages"
	apt-get install -y -q "$packages"/dcd-tracker_*.deb \
		"$packages"/libdoscalls-dev_*.deb >/dev/null
	prefix=/usr
	pc=$(pkg-config --variable=pcfiledir doscalls)/doscalls.pc
	# Where this release's systemd wants units, as the package build asks.
	unitdir=$(pkg-config --variable=systemdsystemunitdir systemd) ||
		fail "systemd.pc not found (the package's build dependencies)"
	mandir=/usr/share/man/man1
else
	step "build and install"
	cmake -S "$src" -B "$tmp/build" -DDCD_TESTS=OFF -DDCD_BENCH=OFF \
		-DDCD_WERROR=ON >/dev/null
	cmake --build "$tmp/build" -j "$(nproc)" >/dev/null
	prefix=$tmp/prefix
	cmake --install "$tmp/build" --prefix "$prefix" >/dev/null
	pc=$(find "$prefix" -name doscalls.pc)
	[ -n "$pc" ] || fail "doscalls.pc not installed"
	unitdir=$prefix/lib/systemd/system
	mandir=$prefix/share/man/man1
fi
for f in "$prefix/bin/dcd_tracker" "$prefix/bin/evsem" \
	"$prefix/include/doscalls/doscalls.h" "$mandir/dcd_tracker.1"* \
	"$mandir/evsem.1"* "$unitdir/dcd_tracker@.service" \
	"$prefix/lib/sysusers.d/dcd_tracker.conf" \
	"$prefix/lib/doscalls/publishers.d/dcd_tracker.conf"; do
	[ -e "$f" ] || fail "$f not installed"
done
evsem=$prefix/bin/evsem

step "man pages"
for page in "$mandir"/dcd_tracker.1* "$mandir"/evsem.1*; do
	out=$(zcat -f "$page" | groff -man -ww -z 2>&1) ||
		fail "$page: groff failed: $out"
	[ -z "$out" ] || fail "$page: $out"
done

step "clients from pkg-config: the C++ example and a C helper"
export PKG_CONFIG_PATH=${pc%/*}
# A client that needs this release's calls asks pkg-config for it.
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
expect 0 "${version%%-*}" pkg-config --modversion doscalls
read -ra flags <<<"$(pkg-config --cflags --libs doscalls)"
case " ${flags[*]} " in
*" -I$prefix/include/doscalls "*) ;;
*) fail "pkg-config flags do not point into the prefix: ${flags[*]}" ;;
esac
warn=(-Wall -Wextra -Wpedantic -Werror)
(cd "$tmp" && c++ -std=c++20 "${warn[@]}" "$src/examples/wait_free.cpp" \
	"${flags[@]}" -o wait_free)
(cd "$tmp" && cc -std=c11 "${warn[@]}" "$here/semhold.c" \
	"${flags[@]}" -o semhold)

step "example and evsem on a live semaphore"
name="\\sem32\\ci_install.$$"
coproc HOLD { exec "$tmp/semhold" "$name"; }
holder=$HOLD_PID
line=
read -r -t 10 line <&"${HOLD[0]}" || true
[ "$line" = ready ] || fail "semhold did not create $name"
expect 1 reset "$evsem" query "$name"
"$tmp/wait_free" "$name" >"$tmp/wait.out" 2>&1 &
waiter=$!
sleep 0.5
kill -0 "$waiter" 2>/dev/null || fail "wait_free did not wait: $(cat "$tmp/wait.out")"
echo post >&"${HOLD[1]}"
st=0
wait "$waiter" || st=$?
out=$(cat "$tmp/wait.out")
if [ "$st" != 0 ] || [ "$out" != "line free" ]; then
	fail "wait_free: status $st, output '$out'"
fi
expect 0 "posted 1" "$evsem" query "$name"
expect 0 "" "$evsem" wait -t 1000 "$name"
# End of input: semhold closes the semaphore and ends.
eval "exec ${HOLD[1]}>&-"
wait "$holder" || fail "semhold failed"
holder=
expect 2 "evsem: $name: no such semaphore" "$evsem" query "$name"
expect 0 "evsem $(pkg-config --modversion doscalls)" "$evsem" --version
expect 1 $'Com port name must be given at command line\r' "$prefix/bin/dcd_tracker"

if command -v systemd-analyze >/dev/null; then
	step "systemd unit"
	unit=$unitdir/dcd_tracker@.service
	grep -q "^ExecStart=$prefix/bin/dcd_tracker " "$unit" ||
		fail "the unit does not start $prefix/bin/dcd_tracker"
	out=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "$out"
	[ -z "$out" ] || fail "systemd-analyze: $out"
else
	step "systemd-analyze not found, unit not verified"
fi
if command -v systemd-sysusers >/dev/null; then
	step "sysusers.d entry"
	conf=$prefix/lib/sysusers.d/dcd_tracker.conf
	out=$(systemd-sysusers --dry-run "$conf" 2>&1) || fail "$conf: $out"
fi
step "passed"
