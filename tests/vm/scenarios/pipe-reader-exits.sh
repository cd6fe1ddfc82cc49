# Standard output is a pipe whose reader leaves after the first report:
# the program goes on watching and publishing, silently.
. /bin/scenario-lib.sh

lineStart on
mkfifo pipe
head -c ${#BUSY} <pipe >got &
reader=$!
startTracker pipe err
expectExit "the reader takes the occupied report and leaves" $reader 0 10
expectOutput "the reader got the occupied report" got "$BUSY"
line off
waitSem "posted 1" 10 "posted after the fall"
line on
waitSem reset 5 "reset after the rise"
expectAlive "still running" $T
stop $T
expectEmpty "nothing on standard error" err
finish
