# A run killed with SIGKILL leaves nothing that stops the next one.
. /bin/scenario-lib.sh

lineStart on
startTracker out1 err1 busy
kill -9 $T
wait $T 2>/dev/null
line off
startTracker out2 err2 free
expectSem "the second run posts" "posted 1" 0
expectAlive "the second run goes on" $T
stop $T
expectOutput "first run: occupied" out1 "$BUSY"
expectOutput "second run: checking, free" out2 "$CHECK$FREE"
expectEmpty "second run: nothing on standard error" err2
finish
