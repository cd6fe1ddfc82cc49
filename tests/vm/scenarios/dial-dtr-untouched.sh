# DTR is as the dialers and the kernel leave it, the tracker running: it
# stays low under picocom --lower-dtr through the tracker's start and stop,
# and when the far end hangs up on cu's call (carrier loss on a -clocal
# port hangs it up, and the kernel drops DTR) it stays low, while cu winds
# down and after.
. /bin/scenario-lib.sh
. /bin/dialers.sh
needDialer picocom picocom
needDialer cu cu

lineStart off
dialerSetup || { fail "guest set-up"; finish; }
dial picocom picocom --lower-dtr -b 9600 "$PORT"
waitFor /tmp/picocom.screen "*Terminal ready*" 10 "picocom is ready"
waitUntil 5 "picocom lowers DTR" grep -q ' ctrl dtr=0' $MODEMLOG
mark tracker
startTrackerAs out err free
sleep 1.5
stop $T
mark stopped
sleep 1
expectNoModem "DTR stays low through the tracker's start and stop" tracker \
	'ctrl dtr=1'
keys picocom '\001\030'
expectExit "picocom ends at C-a C-x" $D 0 10

startTrackerAs out err free
dial cu cu -p modem 5551234
waitFor /tmp/cu.screen "*Connected.*" 15 "cu dials and connects"
waitFor out "*$BUSY" 5 "the tracker reports the call"
mark far
line hangup
waitModem 5 "the hang-up drops DTR" far 'ctrl dtr=0'
waitFor out "*$FREE" 10 "the tracker reports the line free"
# cu has not seen the hang-up yet: it still holds its lock.
sleep 1
keys cu '\r~.'
waitUntil 10 "cu ends at ~." ended $D
sleep 1
expectNoModem "nothing raises DTR after the hang-up" far 'ctrl dtr=1'
expectAlive "the tracker still runs" $T
stop $T
[ $failures = 0 ] || showModem
finish
