# DCD off from the start: the first reading is confirmed like a fall.
. /bin/scenario-lib.sh

lineStart off
dcd_tracker "$PORT" >out 2>err &
t=$!
waitFor out "*$FREE" 10 "free report"
sleep 2.5
expectAlive "still running after two steady cycles" $t
expectSem "posted once" "posted 1" 0
stop $t
expectOutput "standard output is checking, then free" out "$CHECK$FREE"
expectEmpty "nothing on standard error" err
finish
