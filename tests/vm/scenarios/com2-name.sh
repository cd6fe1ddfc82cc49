# COM2 names /dev/ttyS1: only there does DCD follow the line helper.
. /bin/scenario-lib.sh

lineStart on
dcd_tracker COM2 >out 2>err &
t=$!
waitFor out "*$BUSY" 10 "occupied report"
line off
waitFor out "*$FREE" 10 "free report after the fall"
expectSem "posted after the fall" "posted 1" 0
stop $t
expectOutput "standard output: occupied, checking, free" out "$BUSY$CHECK$FREE"
finish
