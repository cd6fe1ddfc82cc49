# A run killed with SIGKILL leaves nothing that stops the next one.
. /bin/scenario-lib.sh

lineStart on
dcd_tracker "$PORT" >out1 2>err1 &
t=$!
waitFor out1 "*$BUSY" 10 "first run's occupied report"
kill -9 $t
wait $t 2>/dev/null
line off
dcd_tracker "$PORT" >out2 2>err2 &
t=$!
waitFor out2 "*$FREE" 10 "second run's free report"
expectSem "the second run posts" "posted 1" 0
expectAlive "the second run goes on" $t
stop $t
expectOutput "first run: occupied" out1 "$BUSY"
expectOutput "second run: checking, free" out2 "$CHECK$FREE"
expectEmpty "second run: nothing on standard error" err2
finish
