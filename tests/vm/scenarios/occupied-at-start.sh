# DCD on from the start: one occupied report, then nothing while it stays.
. /bin/scenario-lib.sh

lineStart on
startTracker out err busy
expectSem "semaphore reset while occupied" reset 1
sleep 2.5
expectAlive "still running after two steady cycles" $T
stop $T
expectOutput "standard output is the occupied report alone" out "$BUSY"
expectEmpty "nothing on standard error" err
finish
