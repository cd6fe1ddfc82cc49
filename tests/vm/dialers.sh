# dialers.sh - Debian's dialers on the FTDI line's modem, as a user of
# group dialout, with the tracker as its system user.  Sourced by the
# scenarios after scenario-lib.sh.
#
# The guest is made to look like Debian where the dialers care: the users
# and groups, /var/lock -> /run/lock (mode 1777) for their UUCP locks,
# devpts for their terminals (onpty), the port root:dialout 0660, and the
# tracker's publisher file and directory.  The modem's log is
# /tmp/line.log (linectl's, one event a line after its time); what the
# host wrote while online, /tmp/line.data.

MODEMLOG=/tmp/line.log
DIALER=dialer
LOCK=/var/lock/LCK..${PORT##*/}

# needDialer PROGRAM PACKAGE: a skip when the host had no PROGRAM to give.
needDialer() {
	command -v "$1" >/dev/null && return
	echo "# skipped: $1 is not installed on the host (apt-get install $2)"
	exit 77
}

# dialerSetup: the users, the lock directory, the terminals; after
# lineStart, the port's owner and mode as udev sets them, and nobody on
# it: the dialers are the programs on the port here.
dialerSetup() {
	if [ -n "${H-}" ]; then
		kill $H
		waitUntil 5 "the end of the program on the port" ended $H || return 1
		H=
	fi
	mkdir -p /etc /var /run/lock /dev/pts /etc/doscalls/publishers.d \
		/run/doscalls/dcd_tracker /home/$DIALER || return 1
	cat >/etc/passwd <<-EOF
		root:x:0:0:root:/root:/bin/sh
		dcd_tracker:x:100:20:dcd_tracker line monitor:/:/bin/sh
		$DIALER:x:1000:1000::/home/$DIALER:/bin/sh
	EOF
	cat >/etc/group <<-EOF
		root:x:0:
		dialout:x:20:$DIALER
		$DIALER:x:1000:
	EOF
	chmod 1777 /run/lock &&
	{ [ -e /var/lock ] || ln -s /run/lock /var/lock; } &&
	mount -t devpts -o mode=620,ptmxmode=666 devpts /dev/pts &&
	ln -sf pts/ptmx /dev/ptmx &&
	chown $DIALER:$DIALER /home/$DIALER &&
	chown dcd_tracker:dialout /run/doscalls/dcd_tracker &&
	printf '\\sem32\\dcd_tracker\tdcd_tracker\n' \
		>/etc/doscalls/publishers.d/dcd_tracker.conf &&
	chgrp dialout "$PORT" && chmod 660 "$PORT" &&
	uucpConfig
}

# cu's port "modem" on the line: a Hayes modem, carrier required once
# connected, hung up with +++ and ATH.
uucpConfig() {
	mkdir -p /etc/uucp &&
	cat >/etc/uucp/port <<-EOF &&
		port modem
		type modem
		device $PORT
		speed 9600
		dialer hayes
	EOF
	cat >/etc/uucp/dial <<-'EOF'
		dialer hayes
		chat "" ATZ\r\c OK ATDT\T CONNECT
		chat-fail BUSY
		chat-fail NO\sCARRIER
		complete \d\d+++\d\dATH\r\c
		abort \d\d+++\d\dATH\r\c
	EOF
}

# asDialer COMMAND: the shell COMMAND as the dialing user.
asDialer() {
	su -s /bin/sh $DIALER -c "$*"
}

# startTrackerAs OUT ERR [FIRST]: startTracker, as the tracker's user.
startTrackerAs() {
	local TRACKER_USER=dcd_tracker
	startTracker "$@"
}

# dial NAME COMMAND: COMMAND as the dialing user on a terminal of its own,
# typed at with "keys NAME TEXT", its screen in /tmp/NAME.screen; sets D
# to onpty's pid, which ends with the command's status.
dial() {
	local name=$1
	shift
	rm -f /tmp/$name.keys /tmp/$name.screen
	mkfifo /tmp/$name.keys || return 1
	: >/tmp/$name.screen
	onpty /tmp/$name.keys /tmp/$name.screen \
		su -s /bin/sh $DIALER -c "exec $*" &
	D=$!
}

# onScreen NAME TEXT: NAME's screen shows TEXT (the screen of a program
# that draws it may hold NUL bytes, which the shell's reads and busybox
# grep's matches stop at).
onScreen() {
	tr -d '\000' </tmp/$1.screen | grep -qF "$2"
}

# keys NAME TEXT: TEXT (printf's escapes) typed on NAME's terminal.
keys() {
	printf "$2" >/tmp/$1.keys
}

# modemReady NAME: AT typed on NAME's terminal until the modem's OK comes
# back: what is typed before the dialer has set up its terminal may be
# flushed, or its CR made a newline, which leaves a line unended: each try
# ends it first.
modemReady() {
	local tries=0 before wait
	while [ $tries -lt 10 ]; do
		before=$(wc -c </tmp/$1.screen)
		keys $1 '\rAT\r'
		wait=0
		while [ $wait -lt 10 ]; do
			usleep 50000
			tail -c +$((before + 1)) /tmp/$1.screen | tr -d '\000' |
				grep -q OK &&
				return 0
			wait=$((wait + 1))
		done
		tries=$((tries + 1))
	done
	fail "no OK from the modem on $1's terminal"
	return 1
}

# mark TEXT: TEXT in the modem's log, at this moment.
mark() {
	line "mark $*"
	waitUntil 5 "mark $* in the modem's log" grep -qx "[0-9.]* mark $*" \
		$MODEMLOG
}

# since TEXT: the modem's log after the mark TEXT.
since() {
	sed -n "/^[0-9.]* mark $1\$/,\$p" $MODEMLOG | sed 1d
}

# sinceHas TEXT REGEX: a line after the mark TEXT matches REGEX.
sinceHas() {
	since "$1" | grep -q "^[0-9.]* $2"
}

# waitModem SECONDS WHAT MARK REGEX: a line after MARK matches REGEX.
waitModem() {
	waitUntil "$1" "$2" sinceHas "$3" "$4"
}

# expectNoModem WHAT MARK REGEX: no line after MARK matches REGEX.
expectNoModem() {
	if since "$2" | grep -q "^[0-9.]* $3"; then
		fail "$1"
		since "$2" | grep "^[0-9.]* $3" | head -n 10 | sed 's/^/#   /'
	else
		pass "$1"
	fi
}

# modemTime MARK REGEX: the time of the first line after MARK that
# matches REGEX, in milliseconds.
modemTime() {
	since "$1" | grep -m 1 "^[0-9.]* $2" |
		sed 's/^\([0-9]*\)\.\([0-9][0-9][0-9]\).*/\1\2/'
}

# markTime TEXT: the time of the mark TEXT, in milliseconds.
markTime() {
	grep -m 1 "^[0-9.]* mark $1\$" $MODEMLOG |
		sed 's/^\([0-9]*\)\.\([0-9][0-9][0-9]\).*/\1\2/'
}

# showModem: the modem's log and the dialers' screens, for the reader of
# a failure.
showModem() {
	local f
	echo "# the modem's log (its first 100 lines):"
	head -n 100 $MODEMLOG | sed 's/^/#   /'
	for f in /tmp/*.screen; do
		[ -e "$f" ] || continue
		echo "# $f:"
		tr '\r' '\n' <"$f" | grep . | sed 's/^/#   /'
	done
}

# picocomCall: picocom as the dialer, the tracker running as its user
# (out, err), with a call up at AT&D2 that the tracker reports.
picocomCall() {
	startTrackerAs out err free
	dial picocom picocom -b 9600 "$PORT"
	waitFor /tmp/picocom.screen "*Terminal ready*" 10 "picocom is ready"
	modemReady picocom
	keys picocom 'AT&D2\r'
	waitFor /tmp/picocom.screen "*&D2*OK*" 5 "the modem takes &D2"
	keys picocom 'ATD5551234\r'
	waitFor /tmp/picocom.screen "*CONNECT*" 5 "the modem connects"
	waitFor out "*$BUSY" 5 "the tracker reports the call"
}
