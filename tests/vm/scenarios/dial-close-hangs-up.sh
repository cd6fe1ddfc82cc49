# Quitting picocom is the port's last close: HUPCL drops DTR and the
# modem, at &D2, ends the call, with the tracker running as without it.
. /bin/scenario-lib.sh
. /bin/dialers.sh
needDialer picocom picocom

lineStart off
dialerSetup || { fail "guest set-up"; finish; }
picocomCall
mark quit
keys picocom '\001\030'
expectExit "picocom ends at C-a C-x" $D 0 10
waitModem 3 "the modem sees DTR fall at picocom's close" quit 'ctrl dtr=0' &&
waitModem 1 "and hangs up" quit 'hangup dtr' &&
echo "# hang-up $(($(modemTime quit 'hangup dtr') - $(markTime quit))) ms" \
	"after C-a C-x"
waitFor out "*$FREE" 10 "the tracker reports the line free"
sleep 1
expectNoModem "nothing raises DTR after the hang-up" quit 'ctrl dtr=1'
expectAlive "the tracker still runs" $T
stop $T
expectOutput "tracker: free, occupied, checking, free" out \
	"$CHECK$FREE$BUSY$CHECK$FREE"
[ $failures = 0 ] || showModem
finish
