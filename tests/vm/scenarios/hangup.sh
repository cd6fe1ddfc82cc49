# A carrier loss on a port that another program set to -clocal hangs up
# every open file of it, the tracker's too: the tracker reports the fall,
# opens the port again only when a program is on it again, reports the
# next rise, and goes on.
. /bin/scenario-lib.sh

lineStart on
startTracker out err busy
stty -F "$PORT" -clocal || fail "stty -clocal"
# A file of our own, to see the hang-up.
exec 5<"$PORT"
line off
waitFor out "*$FREE" 10 "free report after the hang-up"
if stty <&5 >/dev/null 2>&1; then
	fail "the port was not hung up"
else
	pass "the port was hung up"
fi
exec 5<&-
expectSem "posted after the fall" "posted 1" 0
waitUntil 5 "the hang-up ends the program on the port" ended $H
onPort
line on
waitFor out "*$FREE$BUSY" 5 "occupied report after the rise"
expectAlive "still running" $T
stop $T
expectOutput "standard output: occupied, checking, free, occupied" out \
	"$BUSY$CHECK$FREE$BUSY"
expectEmpty "nothing on standard error" err
finish
