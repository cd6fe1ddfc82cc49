# lib.sh - checks and waits of the service scenario, run with bash in the
# systemd guest.  Waits follow what systemd and the program do, each with a
# deadline that a correct run meets many times over.

. /vmtest/tap.sh

# expect WHAT GOT WANTED
expect() {
	if [ "$2" = "$3" ]; then
		pass "$1"
	else
		fail "$1: got '$2', expected '$3'"
	fi
}

# waitUntil SECONDS WHAT COMMAND...: runs COMMAND until it succeeds.
waitUntil() {
	local secs=$1 what=$2 end=$((SECONDS + $1 + 1))
	shift 2
	until "$@"; do
		if [ $SECONDS -ge $end ]; then
			fail "$what: not within $secs s"
			return 1
		fi
		sleep 0.1
	done
	pass "$what"
}

# prop UNIT PROPERTY: one property as systemctl shows it.
prop() {
	systemctl show -p "$2" --value "$1"
}

# propIs UNIT PROPERTY VALUE
propIs() {
	[ "$(prop "$1" "$2")" = "$3" ]
}

# From here on, journalLines sees only newer entries.  (By time: a cursor
# with a match loses the first matching entry after it.)
journalMark() {
	sleep 1
	since=@$(date +%s)
}

# The lines a unit's program wrote to the journal, one per entry.
journalLines() {
	journalctl -q --no-pager -o cat ${since:+--since=$since} \
		-u "$1" _TRANSPORT=stdout
}

# journalIs UNIT LINE...: the unit's journal lines are exactly these.
journalIs() {
	local unit=$1
	shift
	[ "$(journalLines "$unit")" = "$(printf '%s\n' "$@")" ]
}

# expectJournal WHAT UNIT LINE...
expectJournal() {
	local what=$1 unit=$2
	shift 2
	if journalIs "$unit" "$@"; then
		pass "$what"
	else
		fail "$what"
		echo "# expected:"
		printf '#   %s\n' "$@"
		echo "# got:"
		journalLines "$unit" | od -c | sed 's/^/#   /'
	fi
}

# expectExposure UNIT: systemd-analyze security rates it at most 2.0.
expectExposure() {
	local score
	score=$(systemd-analyze security --no-pager "$1" 2>&1 |
		sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
	echo "# systemd-analyze security $1: ${score:-none}"
	if [ -n "$score" ] && awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }'; then
		pass "$1: exposure $score, at most 2.0"
	else
		fail "$1: exposure '$score', expected at most 2.0"
	fi
}

# expectExit WHAT PID STATUS SECONDS: the end of a child of ours.
expectExit() {
	local rc
	waitUntil "$4" "$1: ends" ended "$2" || { kill -9 "$2"; return 1; }
	wait "$2"
	rc=$?
	expect "$1: exit status" "$rc" "$3"
}

# asNobody COMMAND...: runs it as another user, uid 65534.
asNobody() {
	setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"
}

# semIs TEXT: what "evsem query" prints for another user.
semIs() {
	[ "$(asNobody evsem query 2>&1)" = "$1" ]
}

# reportsOnce UNIT: the unit's program has made its first report.
reportsOnce() {
	case $(journalLines "$1" | head -n 1) in
	"Line is occupied (DCD ON)" | "Checking busy -> free transition...") ;;
	*) return 1 ;;
	esac
}

# lineStart PORT on|off: PORT in loopback with DCD on or off.
lineStart() {
	mkfifo /tmp/line &&
	/vmtest/linectl hold "/dev/$1" /tmp/line "$2" >/tmp/line.log ||
		{ fail "line helper did not start"; finish; }
}

# line on|off
line() {
	echo "$*" >/tmp/line
}
