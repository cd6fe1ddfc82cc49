# A dialer that quits without resetting the port (picocom's C-a C-q, as
# minicom's "leave without reset") leaves it set -hupcl: its close drops
# nothing, the call stays up, and the tracker stays on the port and goes
# on reporting the call until it ends.
. /bin/scenario-lib.sh
. /bin/dialers.sh
needDialer picocom picocom

onIt() {
	ls -l "/proc/$T/fd" 2>/dev/null | grep -q " -> $PORT\$"
}

lineStart off
dialerSetup || { fail "guest set-up"; finish; }
picocomCall
mark quit
keys picocom '\001\021'
expectExit "picocom ends at C-a C-q" $D 0 10
if stty -a -F "$PORT" 2>/dev/null | grep -q -- ' -hupcl '; then
	pass "picocom left the port -hupcl"
else
	fail "picocom left the port set to hang up"
fi
sleep 2
expectNoModem "nothing drops DTR or ends the call" quit 'ctrl dtr=0\|hangup'
expectOutput "the line still reads occupied" out "$CHECK$FREE$BUSY"
onIt && pass "the tracker is still on the port" ||
	fail "the tracker has left the port"
line hangup
waitFor out "*$BUSY$CHECK$FREE" 10 "the far end's hang-up: free"
stop $T
[ $failures = 0 ] || showModem
finish
