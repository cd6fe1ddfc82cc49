# A second instance on the same port cannot have the semaphore's name: it
# reports its first publication's failure and ends with status 3, leaving
# the first instance's semaphore as it was.
. /bin/scenario-lib.sh

lineStart off
startTracker out1 err1 free
t1=$T
startTracker out2 err2
t2=$T
expectExit "second instance ends with status 3" $t2 3 10
expectOutput "second instance: checking, free, the post's failure" out2 \
	"$CHECK${FREE}DosPostEventSem error: 6$CR$NL"
expectEmpty "second instance: nothing on standard error" err2
expectSem "first instance's semaphore untouched" "posted 1" 0
line on
waitFor out1 "*$FREE$BUSY" 5 "first instance's occupied report"
expectSem "first instance still publishes" reset 1
stop $t1
expectOutput "first instance: checking, free, occupied" out1 \
	"$CHECK$FREE$BUSY"
finish
