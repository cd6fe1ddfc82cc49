# An adapter that stops answering while occupied: the tracker's next read
# fails after the driver's 5 s wait, and the tracker ends with its failure
# text and status 2, without opening the port again first (which would
# ask the adapter twice more, waiting as long each time).
. /bin/scenario-lib.sh

lineStart on
startTracker out err busy
line wedge
waitFor err "Can't get DCD state$CR$NL" 9 "failure text within one read's wait"
# The adapter logs a request when it reads it, and reads the next one only
# after the host has given up on the last: what the tracker asked for
# before its failure text is in the log now.
asked=$(sed -n '/ wedge$/,$p' /tmp/line.log | grep -c ' unanswered ')
if [ "$asked" = 1 ] && grep -q ' unanswered c0 05$' /tmp/line.log; then
	pass "one request before the failure: the modem status"
else
	fail "$asked requests before the failure text"
	sed 's/^/#   /' /tmp/line.log
fi
# Closing the port asks the adapter three more times, 5 s each.
expectExit "ends with status 2" $T 2 30
expectOutput "only the occupied report before it" out "$BUSY"
finish
