# picocom --lower-dtr started while the tracker runs, through evsem run:
# its UUCP lock, taken before picocom opens the port, brings the tracker
# on first, so that no open of the tracker's follows picocom's lowering of
# DTR (Debian's picocom locks only with flock, and alone would race it).
. /bin/scenario-lib.sh
. /bin/dialers.sh
needDialer picocom picocom

# lastLowered MARK: whether DTR, once lowered after MARK, was raised again.
raisedAfterLowering() {
	since "$1" | awk '/ ctrl dtr=0/ { low = 1 } / ctrl dtr=1/ && low { up = 1 }
		END { exit !up }'
}

lineStart off
dialerSetup || { fail "guest set-up"; finish; }
startTrackerAs out err free
mark start
dial picocom evsem run "$PORT" -- picocom --lower-dtr -b 9600 "$PORT"
waitFor /tmp/picocom.screen "*Terminal ready*" 10 "picocom is ready"
waitModem 5 "picocom lowers DTR" start 'ctrl dtr=0'
sleep 1.5
if raisedAfterLowering start; then
	fail "DTR raised again after picocom lowered it"
else
	pass "DTR stays low under picocom with the tracker on the port"
fi
keys picocom '\001\030'
expectExit "picocom ends at C-a C-x" $D 0 10
expectAlive "the tracker still runs" $T
stop $T
[ $failures = 0 ] || showModem
finish
