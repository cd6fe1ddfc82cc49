# Falls shorter than the confirmation window while occupied: at most the
# checking and dialing texts, never a report, the semaphore stays reset.
. /bin/scenario-lib.sh

lineStart on
startTracker out err busy

# Off until the program starts checking, then on again at once.
line off
waitFor out "*$CHECK" 10 "checking text" && line on
waitFor out "*$CHECK$DIAL" 5 "dialing text"
expectOutput "a dial: checking, then dialing" out "$BUSY$CHECK$DIAL"
expectSem "still reset after the dial" reset 1

# 150 ms falls 400 ms apart, whatever the phase of the poll cycle.
i=0
while [ $i -lt 10 ]; do
	line "pulse 150"
	usleep 400000
	i=$((i + 1))
done
sleep 1.5
expectSem "still reset after ten short falls" reset 1
expectAlive "still running" $T
stop $T
slurp out
rest=${GOT#"$BUSY"}
while [ "${rest#"$CHECK$DIAL"}" != "$rest" ]; do
	rest=${rest#"$CHECK$DIAL"}
done
if [ -z "$rest" ]; then
	pass "standard output: occupied, then only checking and dialing pairs"
else
	fail "unexpected output after the occupied report and dials"
	dump "$GOT"
fi
expectEmpty "nothing on standard error" err
finish
