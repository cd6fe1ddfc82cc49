# DCD off from the start: the first reading is confirmed like a fall.
. /bin/scenario-lib.sh

lineStart off
startTracker out err free
sleep 2.5
expectAlive "still running after two steady cycles" $T
expectSem "posted once" "posted 1" 0
stop $T
expectOutput "standard output is checking, then free" out "$CHECK$FREE"
expectEmpty "nothing on standard error" err
finish
