# Occupied, a fall held until it is reported, occupied again; a waiting
# dialer is released by the free report.
. /bin/scenario-lib.sh

lineStart on
startTracker out err busy
evsem wait -t 30000 &
dialer=$!
sleep 1.5
expectAlive "a waiter is held while the line is occupied" $dialer
line off
waitFor out "*$FREE" 10 "free report after the fall"
expectExit "the waiter is released" $dialer 0 5
expectSem "posted once after the fall" "posted 1" 0
line on
waitFor out "*$FREE$BUSY" 5 "occupied report after the rise"
expectSem "reset after the rise" reset 1
stop $T
expectOutput "standard output: occupied, checking, free, occupied" out \
	"$BUSY$CHECK$FREE$BUSY"
expectEmpty "nothing on standard error" err
finish
