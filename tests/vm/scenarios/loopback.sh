# The rig itself: in 16550 loopback, OUT2 set by linectl is the DCD that
# another opener of the port reads through the 8250 driver.
. /bin/scenario-lib.sh

expectLines() {
	local got
	got=$(linectl get "$PORT")
	if [ "$got" = "$2" ]; then
		pass "$1"
	else
		fail "$1: \"$got\", expected \"$2\""
	fi
}

expectLines "before loopback the port reads DCD, DSR and CTS on" \
	"dcd=1 dsr=1 cts=1 ri=0"
lineStart off
expectLines "OUT2 cleared: DCD off" "dcd=0 dsr=1 cts=1 ri=0"
line on
waitFor /tmp/line.log "*on$NL" 5 "helper obeys on"
expectLines "OUT2 set: DCD on" "dcd=1 dsr=1 cts=1 ri=0"
finish
