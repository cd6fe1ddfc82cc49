# Killed while clients wait on its semaphore: they are told it has ended
# and keep waiting; the restarted run takes the semaphore over, and its
# free report releases them.
. /bin/scenario-lib.sh

ENDED='its owner has ended'
lineStart on
startTracker out1 err1 busy
evsem wait -t 30000 >w1 2>e1 &
w1=$!
evsem wait -t 30000 >w2 2>e2 &
w2=$!
waitUntil 5 "waiters asleep" sh -c "grep -q '^State:.*S' /proc/$w1/status"
kill -9 $T
wait $T 2>/dev/null
expectSem "the ended run's state is not reported" \
	"evsem: \\sem32\\dcd_tracker: $ENDED" 2
waitFor e1 "*$ENDED; waiting for a new one$NL" 5 "first waiter told"
waitFor e2 "*$ENDED; waiting for a new one$NL" 5 "second waiter told"
expectAlive "first waiter goes on" $w1
expectAlive "second waiter goes on" $w2
line off
startTracker out2 err2 free
expectExit "first waiter released by the restarted run" $w1 0 5
expectExit "second waiter released by the restarted run" $w2 0 5
expectSem "the restarted run posts" "posted 1" 0
expectAlive "the restarted run goes on" $T
stop $T
expectOutput "restarted run: checking, free" out2 "$CHECK$FREE"
expectEmpty "restarted run: nothing on standard error" err2
expectEmpty "first waiter: nothing on standard output" w1
finish
