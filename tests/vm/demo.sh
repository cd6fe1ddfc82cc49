# demo.sh - a short line history played on COM2 of the guest while
# dcd_tracker shows its status line and a dialer waits for a free line.
. /bin/scenario-lib.sh

# Narration on lines of its own, below the status line last shown (which
# ends in a bare CR); the dialer narrates too, hence the length in a file.
say() {
	local said=0
	read -r said 2>/dev/null </tmp/said
	slurp out
	[ "${#GOT}" = "$said" ] || echo
	echo "${#GOT}" >/tmp/said
	echo "-- $*"
}

say "dcd_tracker watches /dev/ttyS1, a 16550 under the Linux 8250 driver;"
say "its DCD follows OUT2, set and cleared by a helper in loopback mode."
say "A call is in progress: DCD on."
lineStart on
dcd_tracker "$PORT" 2>&1 | tee out &
waitFor out "*$BUSY" 10 "occupied report" || finish
sleep 2

say "A dialer waits for the line to become free: evsem wait"
(evsem wait && say "Dialer: the semaphore is posted, the line is free. Dialing out.") &
sleep 2

say "Someone picks up an extension and dials: DCD drops for a moment."
line off
waitFor out "*$CHECK" 10 "checking text" && line on
waitFor out "*$DIAL" 5 "dialing text" || finish
sleep 1
say "The line stays occupied: evsem query says $(evsem query)"
sleep 2

say "The call ends: DCD off."
line off
waitFor out "*$FREE" 10 "free report" || finish
sleep 1
say "evsem query says $(evsem query)"
sleep 2

say "A new call: DCD on."
line on
waitFor out "*$FREE$BUSY" 5 "occupied report" || finish
sleep 1
say "evsem query says $(evsem query)"
say "End of the demo."
finish
