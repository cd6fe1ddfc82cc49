# Once chat has set the modem to answer at the second ring and closed the
# port, the port is closed for the modem, the tracker running: DTR is
# low, so the modem answers no call, and nothing it sends comes back.
. /bin/scenario-lib.sh
. /bin/dialers.sh
needDialer chat ppp

lineStart off
dialerSetup || { fail "guest set-up"; finish; }
startTrackerAs out err free
mark chat
if asDialer "chat -t 5 '' ATZ OK ATS0=2 OK <>$PORT >&0"; then
	pass "chat sets the modem up"
else
	fail "chat failed"
fi
if sinceHas chat 'command ATS0=2' && sinceHas chat 'ctrl dtr=0'; then
	pass "the modem got ATS0=2, then DTR fell at the close"
else
	fail "the modem did not see ATS0=2 and the close"
fi
sleep 1
mark rings
for i in 1 2 3 4; do
	line ring
	sleep 0.5
done
line "send NO CARRIER"
sleep 1.5
expectNoModem "the modem answers no ring" rings '\(answer\|connect\)'
expectNoModem "DTR is low at every ring" rings 'ring [0-9]* dtr=1'
expectNoModem "nothing the modem sends comes back to it" rings 'rx '
expectSem "the line is free" "posted 1" 0
expectAlive "the tracker still runs" $T
stop $T
expectOutput "tracker: free, nothing more" out "$CHECK$FREE"
[ $failures = 0 ] || showModem
finish
