# Started with standard streams closed: nothing the tracker opens may take
# their numbers, or its status texts would be sent on the line it watches.
# The closed streams are /dev/null, the port's transmit count stays as it
# was, and the semaphore still follows DCD.
. /bin/scenario-lib.sh

SEM=/dev/shm/sem32.dcd_tracker

# The 8250 driver's port table; newer kernels name it after the driver.
UARTS=/proc/tty/driver/serial
[ -e $UARTS ] || UARTS=/proc/tty/driver/serial_8250

# What the driver has sent on the tracker's port (ttyS1) since boot.
txCount() {
	sed -n 's/^1: .* tx:\([0-9]*\) .*/\1/p' $UARTS
}

# expectNull WHAT PID FD...: each FD of PID is /dev/null.
expectNull() {
	local what=$1 pid=$2 fd got
	shift 2
	for fd; do
		got=$(readlink "/proc/$pid/fd/$fd")
		if [ "$got" = /dev/null ]; then
			pass "$what: descriptor $fd is /dev/null"
		else
			fail "$what: descriptor $fd is '$got', expected /dev/null"
		fi
	done
}

lineStart off
if [ -z "$(txCount)" ]; then
	fail "no tx count for ttyS1 in $UARTS"
	finish
fi

for closed in 1 2 "0 1 2"; do
	what="closed $closed"
	# Each run starts from no object, so that the first post seen is its own.
	rm -f $SEM out err
	tx=$(txCount)
	case $closed in
	1) dcd_tracker $PORT >&- 2>err & ;;
	2) dcd_tracker $PORT >out 2>&- & ;;
	*) dcd_tracker $PORT <&- >&- 2>&- & ;;
	esac
	T=$!
	waitSem "posted 1" 10 "$what: free report"
	line on
	waitSem reset 5 "$what: occupied report"
	line off
	waitSem "posted 1" 10 "$what: free report after the fall"
	expectAlive "$what: still running" $T
	expectNull "$what" $T $closed
	got=$(txCount)
	if [ "$got" = "$tx" ]; then
		pass "$what: nothing sent on the line"
	else
		fail "$what: tx count of ttyS1 went from $tx to $got"
	fi
	stop $T
	case $closed in
	1) expectEmpty "$what: nothing on standard error" err ;;
	2) expectOutput "$what: standard output: free, occupied, free" out \
		"$CHECK$FREE$BUSY$CHECK$FREE" ;;
	esac
done
finish
