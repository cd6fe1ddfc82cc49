# The tracker is on the port only while another program is: alone, it
# leaves the port closed (no DTR, nothing read) and the line reads free;
# a program's lock or open brings it on, and the program's close is the
# port's last, which drops DTR as it would without the tracker.  The UART
# has nothing attached: QEMU reports DCD on whenever the port is read.
. /bin/scenario-lib.sh

# The 8250's own view of COM2's modem lines (root only).
lines() {
	sed -n 's/^1: .* \([A-Z|]*\)$/\1/p' /proc/tty/driver/serial* 2>/dev/null
}
hasDtr() {
	case "|$(lines)|" in
	*"|DTR|"*) return 0 ;;
	esac
	return 1
}
noDtr() {
	! hasDtr
}
# Whether the tracker holds a descriptor of the port.
onIt() {
	ls -l "/proc/$T/fd" 2>/dev/null | grep -q " -> $PORT\$"
}
offIt() {
	! onIt
}

startTracker out err free
if offIt && noDtr; then
	pass "alone: the port closed, DTR down, the line free"
else
	fail "alone: the tracker holds the port or DTR is up ($(lines))"
fi

onPort
waitFor out "*$FREE$BUSY" 5 "a program with its lock on the port: occupied"
expectAlive "the tracker goes on" $T
waitUntil 2 "the tracker on the port beside it" onIt
kill $H
waitUntil 2 "the program's close: DTR down" noDtr
waitUntil 2 "the tracker off the port" offIt
waitFor out "*$BUSY$CHECK$FREE" 5 "free again"

# No lock: its open alone tells.
sh -c 'exec 3<>"$1"; exec sleep 3' - "$PORT" &
p=$!
waitFor out "*$FREE$BUSY" 5 "a program without a lock: occupied"
wait $p
waitUntil 2 "its end: DTR down" noDtr
waitFor out "*$BUSY$CHECK$FREE" 5 "free once it has gone"

# Without a lock the tracker's open follows the program's: a DTR that the
# program holds down with speed 0 stays down, whichever open comes first.
sh -c 'exec 3<>"$1"; stty 0 <&3; exec sleep 3' - "$PORT" &
p=$!
waitFor out "*$FREE$BUSY" 5 "a program at speed 0: occupied"
waitUntil 2 "the tracker on the port beside it" onIt
if noDtr; then
	pass "speed 0: DTR stays down with the tracker on the port"
else
	fail "speed 0: DTR up ($(lines))"
fi
wait $p
stty -F "$PORT" 9600
stop $T
expectEmpty "nothing on standard error" err
finish
