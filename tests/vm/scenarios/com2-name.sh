# COM2 names /dev/ttyS1: only there does DCD follow the line helper.
. /bin/scenario-lib.sh

lineStart on
startTracker out err busy COM2
line off
waitFor out "*$FREE" 10 "free report after the fall"
expectSem "posted after the fall" "posted 1" 0
stop $T
expectOutput "standard output: occupied, checking, free" out "$BUSY$CHECK$FREE"
finish
