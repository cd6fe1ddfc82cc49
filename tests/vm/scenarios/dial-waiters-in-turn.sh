# Dialers that wait with evsem run get the line one by one: while a call
# is up, while its cu still holds the port after the far end hung up, and
# while a cu is dialing (the line reads free until CONNECT), the others
# wait instead of failing; each then dials in turn.
. /bin/scenario-lib.sh
. /bin/dialers.sh
needDialer cu cu

CU="evsem run -t 60000 $PORT -- cu -p modem 5551234"
lineStart off
dialerSetup || { fail "guest set-up"; finish; }
startTrackerAs out err free
mark start
line "dialdelay 2000"
dial a $CU
A=$D
waitModem 10 "the first cu dials" start dial
# The line is free until the carrier comes up, the port is a's.
dial b $CU
B=$D
dial c $CU
C=$D
waitFor /tmp/a.screen "*Connected.*" 10 "the first cu connects"
line "dialdelay 300"
waitFor out "*$BUSY" 5 "the tracker reports the call"

# talk NAME PID: NAME has the line and its call; the far end hangs up, NAME
# is ended with ~. once the line is free, and the call was its.
talk() {
	waitFor /tmp/$1.screen "*Connected.*" 15 "$1 connects"
	mark "$1 up"
	line hangup
	sleep 1
	keys $1 '\r~.'
	waitUntil 15 "$1 ends" ended $2
}

# afterClose NAME: the next dial after NAME's call came after its close.
afterClose() {
	local closed dialed
	waitModem 15 "a dial after $1's call" "$1 up" 'dial$' || return
	closed=$(modemTime "$1 up" 'ctrl dtr=0')
	dialed=$(modemTime "$1 up" 'dial$')
	if [ -n "$closed" ] && [ "$closed" -le "$dialed" ]; then
		pass "the next cu dials only after $1 has closed the port"
	else
		fail "a cu dialed before $1 closed the port"
	fi
}
talk a $A
afterClose a
sleep 1
if grep -q 'Connected' /tmp/b.screen; then
	first=b second=c P=$B Q=$C
else
	first=c second=b P=$C Q=$B
fi
talk $first $P
afterClose $first
talk $second $Q
calls=$(since start | grep -c ' dial$')
if [ "$calls" = 3 ]; then
	pass "three calls, one after another"
else
	fail "$calls calls, expected 3"
fi
for who in a b c; do
	if grep -q 'in use\|Line in use\|ports in use' /tmp/$who.screen; then
		fail "$who's cu found the port in use"
	else
		pass "$who's cu never found the port in use"
	fi
done
expectAlive "the tracker still runs" $T
stop $T
[ $failures = 0 ] || showModem
finish
