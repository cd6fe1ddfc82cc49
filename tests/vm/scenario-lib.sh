# scenario-lib.sh - the line, the status texts and the checks of the
# guest's scenarios.  Sourced by each scenario (". /bin/scenario-lib.sh").
#
# The line is COM2 (/dev/ttyS1) in loopback, driven by linectl through a
# FIFO, or with DCD_LINE=acm or ftdi a USB line (usb-line.sh).  Waits
# follow what the program does (its output, the semaphore, its end), so a
# scenario does not depend on where in its one-second cycle dcd_tracker
# is: a wait only has a deadline that a correct program meets many times
# over.

PORT=/dev/ttyS1
CR=$(printf '\r')
NL='
'
BUSY="Line is occupied (DCD ON)$(printf '%32s' '')$CR"
FREE="Line is free (dcd off)$(printf '%35s' '')$CR"
CHECK="Checking busy -> free transition...$CR"
DIAL="Dialing detected, line still busy.$CR"

. /bin/tap.sh
case ${DCD_LINE:-uart} in
uart) ;;
*) . /bin/usb-line.sh ;;
esac

# Sets NOW to the uptime in centiseconds, without a fork.
now() {
	local up rest
	read -r up rest </proc/uptime
	NOW=$((${up%.*} * 100 + 1${up#*.} - 100))
}

# Reads a whole file into GOT, without a fork; a file not yet created
# by a redirection in a child reads as empty.
slurp() {
	GOT=
	{ IFS= read -r -d '' GOT <"$1"; } 2>/dev/null
}

# lineStart on|off: the line with DCD on or off.
lineStart() {
	mkfifo /tmp/line || { fail "no FIFO for the line helper"; finish; }
	case ${DCD_LINE:-uart} in
	uart) linectl hold "$PORT" /tmp/line "$1" >/tmp/line.log ;;
	*) usbLineStart "$1" ;;
	esac || { fail "line helper did not start"; finish; }
}

# startTracker OUT ERR [FIRST [PORT]]: dcd_tracker on PORT (default $PORT)
# in the background, standard output to OUT and error to ERR; sets T to
# its pid.  With FIRST, busy or free, it waits for that first report and
# returns 1 after a failure report when it does not come.  As the user
# TRACKER_USER when that is set.
startTracker() {
	if [ -n "${TRACKER_USER-}" ]; then
		su -s /bin/sh "$TRACKER_USER" -c "exec dcd_tracker ${4:-$PORT}" \
			>"$1" 2>"$2" &
	else
		dcd_tracker "${4:-$PORT}" >"$1" 2>"$2" &
	fi
	T=$!
	case ${3-} in
	busy) waitFor "$1" "*$BUSY" 10 "occupied report in $1" ;;
	free) waitFor "$1" "*$FREE" 10 "free report in $1" ;;
	esac
}

# onPort [PORT]: a program on the port, as a dialer is (its UUCP lock, the
# port open), until the scenario ends or the port hangs up; sets H to its
# pid.  The UART's linectl is one already.
onPort() {
	H=$(linectl use "${1:-$PORT}") && return
	fail "no program on ${1:-$PORT}"
	return 1
}

# line on|off|"pulse MS"|wedge (wedge: ftdi only)
line() {
	echo "$*" >/tmp/line
}

# waitUntil SECONDS WHAT COMMAND...: runs COMMAND until it succeeds.
# Returns 1 after a failure report when time runs out.
waitUntil() {
	local end secs=$1 what=$2
	now
	end=$((NOW + secs * 100))
	shift 2
	until "$@"; do
		now
		if [ $NOW -ge $end ]; then
			fail "$what: not within $secs s"
			return 1
		fi
		usleep 20000
	done
}

# Succeeds when the contents of FILE match the shell PATTERN.
matches() {
	slurp "$1"
	case $GOT in
	$2) return 0 ;;
	esac
	return 1
}

# waitFor FILE PATTERN SECONDS WHAT
waitFor() {
	waitUntil "$3" "$4" matches "$1" "$2"
}

# Shows bytes with their control characters.
dump() {
	printf '%s' "$1" | od -c | sed 's/^/#   /'
}

# expectOutput WHAT FILE EXPECTED: the whole contents, byte for byte.
expectOutput() {
	slurp "$2"
	if [ "$GOT" = "$3" ]; then
		pass "$1"
	else
		fail "$1"
		echo "# expected:"
		dump "$3"
		echo "# got:"
		dump "$GOT"
	fi
}

# expectSem WHAT TEXT STATUS: what "evsem query" prints and its status.
expectSem() {
	local got rc
	got=$(evsem query 2>&1)
	rc=$?
	if [ "$got" = "$2" ] && [ $rc = "$3" ]; then
		pass "$1"
	else
		fail "$1: evsem query said \"$got\" ($rc), expected \"$2\" ($3)"
	fi
}

# Succeeds when "evsem query" prints TEXT.
semIs() {
	[ "$(evsem query 2>&1)" = "$1" ]
}

# waitSem TEXT SECONDS WHAT
waitSem() {
	waitUntil "$2" "$3" semIs "$1" && return
	echo "# evsem query: $(evsem query 2>&1)"
	return 1
}

# expectAlive WHAT PID
expectAlive() {
	if running "$2"; then
		pass "$1"
	else
		fail "$1: process $2 has ended"
	fi
}

# expectExit WHAT PID STATUS SECONDS: the end of a child of ours.
expectExit() {
	local rc
	waitUntil "$4" "$1" ended "$2" || { kill -9 "$2"; return 1; }
	wait "$2"
	rc=$?
	if [ $rc = "$3" ]; then
		pass "$1"
	else
		fail "$1: exit status $rc, expected $3"
	fi
}

# expectEmpty WHAT FILE
expectEmpty() {
	expectOutput "$1" "$2" ""
}

# stop PID...: ends processes the way an operator would, and waits for them.
stop() {
	kill "$@" 2>/dev/null
	wait "$@" 2>/dev/null
}
