# Unplugged while occupied: the tracker ends with its failure text and
# status 2, and a waiting client is told that the owner has ended.
# Plugged in again, the adapter's DCD reaches a restarted tracker, whose
# free report releases the client, and its rise is reported.
. /bin/scenario-lib.sh

ENDED='its owner has ended'
lineStart on
startTracker out1 err1 busy
evsem wait -t 60000 >w 2>e &
w=$!
waitUntil 5 "waiter asleep" sh -c "grep -q '^State:.*S' /proc/$w/status"
unplug
expectExit "the unplug ends the tracker with status 2" $T 2 10
expectOutput "its failure text" err1 "Can't get DCD state$CR$NL"
expectOutput "only the occupied report before it" out1 "$BUSY"
waitFor e "*$ENDED; waiting for a new one$NL" 5 "the waiter told"
expectAlive "the waiter goes on" $w
expectSem "the ended run's state is not reported" \
	"evsem: \\sem32\\dcd_tracker: $ENDED" 2

line off
plug
startTracker out2 err2 free
expectExit "the waiter released by the restarted run" $w 0 5
expectSem "the restarted run posts" "posted 1" 0
line on
waitFor out2 "*$FREE$BUSY" 5 "occupied report after the rise"
expectSem "reset after the rise" reset 1
stop $T
expectOutput "restarted run: checking, free, occupied" out2 \
	"$CHECK$FREE$BUSY"
expectEmpty "restarted run: nothing on standard error" err2
finish
