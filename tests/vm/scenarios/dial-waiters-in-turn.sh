# Dialers that wait with evsem run get the line one by one: while a call
# is up, while its cu still holds the port after the far end hung up, and
# while a cu is dialing (the line reads free until CONNECT), the others
# wait instead of failing; each then dials in turn, and evsem query -p
# says whose the port of the free line is.  a is evsem run with
# cu, b cu and c minicom -o through the README's dial-when-free (c is cu
# too where there is no minicom: the arm64 guests).
. /bin/scenario-lib.sh
. /bin/dialers.sh
needDialer cu cu

lineStart off
dialerSetup || { fail "guest set-up"; finish; }
sed -n '/^#!\/bin\/sh$/{N;/dial-when-free/!d;:a;N;/\nexit \$st$/!ba;p;q}' \
	/bin/README.md >/tmp/dial-when-free
if grep -q 'evsem run' /tmp/dial-when-free; then
	chmod 755 /tmp/dial-when-free
else
	fail "no dial-when-free in the README"
	finish
fi
if [ -e /bin/vt100 ]; then
	mkdir -p /tmp/terminfo/v && cp /bin/vt100 /tmp/terminfo/v/ || finish
fi
startTrackerAs out err free
mark start
line "dialdelay 2000"
dial a evsem run -t 60000 "$PORT" -- cu -p modem 5551234
A=$D
waitModem 10 "a dials" start 'dial$'
said=$(evsem query -p "$PORT" 2>&1)
rc=$?
case $rc:$said in
"1:posted 1, locked by "[0-9]*" (cu)")
	pass "evsem query -p: the line free, its port cu's"
	;;
*) fail "evsem query -p said \"$said\" ($rc) while cu dialed" ;;
esac
# The line is free until the carrier comes up, the port is a's.
dial b /tmp/dial-when-free "$PORT" cu -p modem 5551234
B=$D
if command -v minicom >/dev/null; then
	dial c /tmp/dial-when-free "$PORT" env TERM=vt100 \
		TERMINFO=/tmp/terminfo minicom -o -D "$PORT" -b 9600
	MINICOM=c
else
	echo "# no minicom here: c is cu"
	dial c /tmp/dial-when-free "$PORT" cu -p modem 5551234
	MINICOM=
fi
C=$D

# between FROM TO: the modem's log from the mark FROM to the mark TO.
between() {
	sed -n "/^[0-9.]* mark $1\$/,/^[0-9.]* mark $2\$/p" $MODEMLOG
}

# up NAME: NAME has the port: its call is up.
up() {
	case $1 in
	$MINICOM)
		waitUntil 15 "c is on the port" onScreen c "Welcome to minicom" &&
		modemReady c && keys c 'ATD5551234\r' &&
		waitUntil 10 "c's call connects" onScreen c CONNECT
		;;
	*) waitFor /tmp/$1.screen "*Connected.*" 15 "$1's call connects" ;;
	esac
}

# talk NAME PID: NAME's call; the far end hangs up, and nobody else dials
# in the second after, with the line free and NAME on the port; then NAME
# is ended.
talk() {
	up $1 || return
	mark "$1 up"
	line hangup
	sleep 1
	mark "$1 quit"
	case $1 in
	$MINICOM)
		keys c '\001q'
		waitUntil 5 "minicom asks" onScreen c "Leave without reset"
		keys c '\r' # yes
		;;
	*) keys $1 '\r~.' ;;
	esac
	waitUntil 15 "$1 ends" ended $2
	if between "$1 up" "$1 quit" | grep -q ' dial$'; then
		fail "a dialer dialed while $1 was on the port"
	else
		pass "nobody dials while $1 is on the port"
	fi
}
talk a $A
if [ "$(between start 'a up' | grep -c ' dial$')" = 1 ]; then
	pass "nobody dials while a is dialing"
else
	fail "a dialer dialed while a was dialing"
fi
line "dialdelay 300"
nextOn() {
	onScreen b Connected. || onScreen c Connected. ||
		onScreen c "Welcome to minicom"
}
waitUntil 15 "the next dialer on the port" nextOn
if onScreen b Connected.; then
	talk b $B
	talk c $C
else
	talk c $C
	talk b $B
fi
calls=$(since start | grep -c ' dial$')
if [ "$calls" = 3 ]; then
	pass "three calls, one after another"
else
	fail "$calls calls, expected 3"
fi
for who in a b c; do
	if tr -d '\000' </tmp/$who.screen | grep -q 'in use\|is locked'; then
		fail "$who found the port in use"
	else
		pass "$who never found the port in use"
	fi
done
expectAlive "the tracker still runs" $T
stop $T
[ $failures = 0 ] || showModem
finish
