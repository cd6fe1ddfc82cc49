# A call in progress on cu is not disturbed by the tracker's start, stop,
# SIGKILL and restart: the modem sees no change on the UART and no
# hang-up, what the far end sends reaches cu whole and in order, and what
# is typed reaches the far end.  Then cu's user ends the call with +++
# and ATH.
. /bin/scenario-lib.sh
. /bin/dialers.sh
needDialer cu cu

lineStart off
dialerSetup || { fail "guest set-up"; finish; }
dial cu cu -l "$PORT" -s 9600
waitFor /tmp/cu.screen "*Connected.*" 10 "cu is connected to the port"
modemReady cu
keys cu 'ATD5551234\r'
waitFor /tmp/cu.screen "*CONNECT*" 5 "the modem connects"
mark call
n=0 typed=
# exchange: 150 records from the far end, one typed line to it.
exchange() {
	n=$((n + 150))
	line "records 150"
	waitFor /tmp/cu.screen "*record $(printf %06d $n) *" 20 \
		"record $n reaches cu"
	local text="typed $n abcdefghijklmnopqrstuvwxyz$CR"
	keys cu "$text"
	typed=$typed$text
	waitFor /tmp/line.data "$typed" 5 "line $n reaches the far end"
}
exchange
startTrackerAs out1 err1 busy
exchange
stop $T
exchange
startTrackerAs out2 err2 busy
kill -9 $T
wait $T 2>/dev/null
exchange
startTrackerAs out3 err3 busy
exchange
stop $T
mark end
# Each open raises DTR and RTS again, which were up: a request that
# changes nothing on the wire.
expectNoModem "the modem lines stay up, the UART as cu set it, the call up" \
	call '\(ctrl.*=0\|baud\|data\|flow\|reset\|hangup\|break\)'
grep -o 'record [0-9]*' /tmp/cu.screen >/tmp/got
awk 'BEGIN { for (i = 1; i <= 750; i++) printf "record %06d\n", i }' >/tmp/want
if cmp -s /tmp/got /tmp/want; then
	pass "cu got the 750 records once each, in order"
else
	fail "cu's records: $(wc -l </tmp/got) lines, first difference:" \
		"$(cmp /tmp/got /tmp/want 2>&1)"
fi
expectOutput "the far end got the typed lines as typed" /tmp/line.data "$typed"
for i in 1 2 3; do
	expectOutput "tracker run $i: occupied" out$i "$BUSY"
done
# The call ends as cu's user would end it: +++ between two silences, ATH.
mark escape
sleep 0.6
keys cu '+++'
waitModem 3 "the modem is back in command mode after +++" escape escape &&
	keys cu 'ATH\r' &&
	waitModem 3 "and hangs up at ATH" escape 'hangup ath'
keys cu '\r~.'
expectExit "cu ends at ~." $D 0 10
[ $failures = 0 ] || showModem
finish
