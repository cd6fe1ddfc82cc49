# Unplugged while nobody is on the port: the tracker, which is not on it
# either, still learns that the port has gone, and ends with its failure
# text and status 2, as when it is on the port.
. /bin/scenario-lib.sh

lineStart on
kill $H
waitUntil 5 "nobody on the port" ended $H
startTracker out err free
unplug
expectExit "the unplug ends the tracker with status 2" $T 2 10
expectOutput "its failure text" err "Can't get DCD state$CR$NL"
expectOutput "only the free report before it" out "$CHECK$FREE"
finish
