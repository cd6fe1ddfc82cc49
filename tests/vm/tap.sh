# tap.sh - what the guests' libraries share: the results of checks, one
# "ok" or "not ok" line each, and whether a process still runs.

failures=0

pass() {
	echo "ok - $*"
}

fail() {
	echo "not ok - $*"
	failures=$((failures + 1))
}

# Ends the scenario: its status is what the host reports.
finish() {
	[ "$failures" = 0 ]
	exit
}

# Succeeds while PID runs (a zombie has ended).
running() {
	local stat
	read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
	stat=${stat##*) }
	[ "${stat%% *}" != Z ]
}

ended() {
	! running "$1"
}
