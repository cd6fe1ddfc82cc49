# tap.sh - the results of a guest's checks, one "ok" or "not ok" line
# each; sourced by the guests' libraries.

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
