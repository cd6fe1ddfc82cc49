# The Debian packages under systemd, as an administrator meets them:
# installed with apt-get, the unit hardened, started by its device and
# stopped when it goes, one journal line per change, other users' waits
# released across a SIGKILL and restart, restarts that give up, another
# user's squatters beside a start that needs no help, root's leftover of a
# tracker run by hand; the MQTT bridge towards the guest's broker; then
# an upgrade that restarts the instance, one that a policy-rc.d forbids,
# one whose restart fails, a remove and a purge of enabled instances.
. /vmtest/lib.sh

BUSY="Line is occupied (DCD ON)"
FREE="Line is free (dcd off)"
CHECK="Checking busy -> free transition..."
LINE=ttyS1                  # COM2, driven by linectl
UNIT=dcd_tracker@$LINE.service
ADAPTER=ttyUSB0             # a USB serial adapter that can be unplugged
SEM=/run/doscalls/dcd_tracker/sem32.dcd_tracker

systemctl is-system-running --wait >/dev/null

# The README's set-up from a build tree: cmake --install (unpacked here),
# systemd-sysusers, systemctl enable --now.  COM2 reads DCD on, with a
# program on the port (the tracker reads it only then).
user=$(/vmtest/linectl use /dev/$LINE) || fail "no program on /dev/$LINE"
tar -C / -xf /vmtest/install.tar
systemd-sysusers
systemctl enable --quiet --now $UNIT
waitUntil 10 "installed from the build tree, it runs" journalIs $UNIT "$BUSY"
kill $user
expect "as the system user in dialout" \
	"$(stat -c '%U %G' /proc/"$(prop $UNIT MainPID)")" "dcd_tracker dialout"
expect "from /usr/local" "$(prop $UNIT ExecStart | sed 's/.*argv\[\]=\([^;]*\) ;.*/\1/')" \
	"/usr/local/bin/dcd_tracker /dev/$LINE"
# Gone again, user and object too, so that the package starts afresh.
systemctl disable --quiet --now $UNIT
tar -tf /vmtest/install.tar | grep -v '/$' | sed 's|^\.||' | xargs rm -f
sed -i '/^dcd_tracker:/d' /etc/passwd /etc/shadow
rm -f $SEM
systemctl daemon-reload
journalMark

# aptGet WHAT ARGUMENTS...: apt-get, its output shown when it fails.
aptGet() {
	local what=$1
	shift
	if apt-get -y -q "$@" >/tmp/apt.log 2>&1; then
		pass "$what"
	else
		fail "$what"
		sed 's/^/#   /' /tmp/apt.log
		return 1
	fi
}

# The packages' versions as dpkg has them installed, one line each.
installed() {
	dpkg-query -W -f '${Package} ${Version} ${db:Status-Abbrev}\n' \
		dcd-tracker libdoscalls-dev 2>&1 | sed 's/ *$//'
}

cd /vmtest || exit 1
OLD=$(dpkg-deb -f release/dcd-tracker_*.deb Version)
NEW=$(dpkg-deb -f upgrade/dcd-tracker_*.deb Version)
aptGet "apt-get installs the packages" install \
	./release/dcd-tracker_*.deb ./release/libdoscalls-dev_*.deb || finish
expect "both at $OLD" "$(installed)" "dcd-tracker $OLD ii
libdoscalls-dev $OLD ii"
expect "its user, in dialout" "$(id -un dcd_tracker):$(id -gn dcd_tracker)" \
	dcd_tracker:dialout
expect "it names the tracker's user as the publisher" \
	"$(dpkg -S /usr/lib/doscalls/publishers.d/dcd_tracker.conf 2>&1)" \
	"dcd-tracker: /usr/lib/doscalls/publishers.d/dcd_tracker.conf"
expect "the unit starts the installed program" \
	"$(prop $UNIT ExecStart | sed 's/.*argv\[\]=\([^;]*\) ;.*/\1/')" \
	"/usr/bin/dcd_tracker /dev/$LINE"

expectExposure $UNIT

# Enabled for a port that is not there, it holds up nothing.
systemctl enable --quiet dcd_tracker@ttyUSB9
start=$SECONDS
timeout 30 systemctl start multi-user.target
expect "multi-user.target starts at once with an absent port enabled" \
	"$? $((SECONDS - start < 5))" "0 1"
expect "no job waits for the absent port" \
	"$(systemctl list-jobs --no-legend | grep -c dcd_tracker)" 0
systemctl disable --quiet dcd_tracker@ttyUSB9

# An enabled instance starts when its adapter is plugged in and stops,
# without failing, when it is unplugged.
waitUntil 20 "the USB adapter is there" test -e /sys/class/tty/$ADAPTER
# The USB device, above its interface and its serial port.
usb=$(readlink -f /sys/class/tty/$ADAPTER/device/../..)
systemctl enable --quiet dcd_tracker@$ADAPTER
echo 0 >"$usb/authorized"
waitUntil 10 "adapter unplugged" propIs dev-$ADAPTER.device ActiveState inactive
echo 1 >"$usb/authorized"
waitUntil 10 "the adapter's instance starts when it is plugged in" \
	reportsOnce dcd_tracker@$ADAPTER
echo 0 >"$usb/authorized"
waitUntil 10 "the instance stops when the adapter goes" \
	propIs dcd_tracker@$ADAPTER ActiveState inactive
expect "and has not failed" "$(prop dcd_tracker@$ADAPTER Result)" success
# SIGTERM ends the process without a cleanup; the next start takes over.
[ -e $SEM ] && pass "a stop leaves $SEM" || fail "no $SEM after a stop"
systemctl disable --quiet dcd_tracker@$ADAPTER
echo 1 >"$usb/authorized"
waitUntil 10 "the adapter is back" test -e /dev/$ADAPTER

# The line: one journal line per change while the service runs, another
# user's wait released when the line falls.
lineStart $LINE on
systemctl start $UNIT
waitUntil 10 "occupied, in the journal" journalIs $UNIT "$BUSY"
asNobody evsem wait -t 60000 >/tmp/w1 2>&1 &
w1=$!
sleep 1.5
running $w1 && pass "uid 65534 waits while the line is occupied" ||
	fail "uid 65534's wait ended at once: $(cat /tmp/w1)"
line off
waitUntil 10 "checking and free, in the journal" \
	journalIs $UNIT "$BUSY" "$CHECK" "$FREE"
expectExit "uid 65534's wait" $w1 0 5
line on
waitUntil 10 "occupied again, in the journal" \
	journalIs $UNIT "$BUSY" "$CHECK" "$FREE" "$BUSY"
expect "all while the service runs" "$(prop $UNIT ActiveState)" active

# A crash: SIGKILL brings it back, and a client that waited across it is
# released by the restarted tracker.
asNobody evsem wait -t 60000 >/tmp/w2 2>&1 &
w2=$!
sleep 1.5
pid=$(prop $UNIT MainPID)
ino=$(stat -c %i $SEM)
systemctl kill -s KILL $UNIT
waitUntil 10 "restarted after SIGKILL" \
	journalIs $UNIT "$BUSY" "$CHECK" "$FREE" "$BUSY" "$BUSY"
[ "$(prop $UNIT MainPID)" != "$pid" ] && pass "by a new process" ||
	fail "the same process $pid"
# The client would follow a new object too: only the inode tells that the
# restarted tracker took its own over.
expect "which took its own object over" "$(stat -c %i $SEM)" "$ino"
running $w2 && pass "the client still waits on the occupied line" ||
	fail "the client's wait ended: $(cat /tmp/w2)"
line off
expectExit "the client, released by the restarted tracker" $w2 0 10
sed 's/^/#   client: /' /tmp/w2
waitUntil 10 "the restarted tracker's lines follow the first's" \
	journalIs $UNIT "$BUSY" "$CHECK" "$FREE" "$BUSY" "$BUSY" "$CHECK" "$FREE"

# Restarts that give up: a second instance (the name is taken) and a port
# that cannot be read end failed at the start limit.
limit=$(prop dcd_tracker@ttyS3 StartLimitBurst)
systemctl start dcd_tracker@$ADAPTER dcd_tracker@ttyS3
waitUntil 40 "a second instance ends failed" \
	propIs dcd_tracker@$ADAPTER ActiveState failed
expect "with exit status 3" "$(prop dcd_tracker@$ADAPTER ExecMainStatus)" 3
expect "each try says why, in a line" "$(journalLines dcd_tracker@$ADAPTER |
	grep -c '^Dos\(Post\|Reset\)EventSem error: [0-9]*$')" "$limit"
waitUntil 40 "an unreadable port ends failed" \
	propIs dcd_tracker@ttyS3 ActiveState failed
# NRestarts counts the restart that the limit refused too.
expect "after $limit tries" "$(prop dcd_tracker@ttyS3 NRestarts)" $limit
expect "the next refused by the start limit" "$(journalctl -q -o cat \
	-u dcd_tracker@ttyS3 | grep -c 'Start request repeated too quickly')" 1
tries=()
for ((i = 0; i < limit; i++)); do
	tries+=("Can't get DCD state")
done
expectJournal "each try says why, in a line" dcd_tracker@ttyS3 "${tries[@]}"
sleep 5
expect "and stays failed" "$(prop dcd_tracker@ttyS3 ActiveState) \
$(prop dcd_tracker@ttyS3 NRestarts)" "failed $limit"
expect "the line's tracker goes on" "$(prop $UNIT ActiveState)" active
expect "its semaphore says free" "$(asNobody evsem query 2>&1)" "posted 1"

# systemctl stop: SIGTERM ends the tracker without a cleanup.  The object
# stays, a client that waits is told the owner has ended and goes on
# waiting, a new one is told so too, and the next start takes it over.
line on
waitUntil 10 "occupied before the stop" journalIs $UNIT "$BUSY" "$CHECK" \
	"$FREE" "$BUSY" "$BUSY" "$CHECK" "$FREE" "$BUSY"
asNobody evsem wait -t 60000 >/tmp/w3 2>&1 &
w3=$!
sleep 1.5
systemctl stop $UNIT
expect "stopped, not failed" "$(prop $UNIT ActiveState) $(prop $UNIT Result)" \
	"inactive success"
[ -e $SEM ] && pass "a stop leaves $SEM" || fail "no $SEM after a stop"
ino=$(stat -c %i $SEM)
waitUntil 5 "the waiting client is told" \
	grep -q "its owner has ended" /tmp/w3
running $w3 && pass "and waits on" || fail "the wait ended: $(cat /tmp/w3)"
asNobody evsem query >/tmp/q 2>&1
expect "so is a new one" "$? $(cat /tmp/q)" \
	'2 evsem: \sem32\dcd_tracker: its owner has ended'
systemctl start $UNIT
waitUntil 10 "the next start reports" journalIs $UNIT "$BUSY" "$CHECK" "$FREE" \
	"$BUSY" "$BUSY" "$CHECK" "$FREE" "$BUSY" "$BUSY"
line off
expectExit "the waiting client, released by the next start" $w3 0 10
waitUntil 5 "which publishes" semIs "posted 1"
expect "on the object it left" "$(stat -c %i $SEM)" "$ino"

# Squatters: what another user can put at the name's old place in
# /dev/shm, a directory with a file in it, and a tracker of its own, which
# cannot create in the publisher's directory.  The start needs no help:
# the tracker runs and is believed.
asWww() {
	setpriv --reuid=33 --regid=33 "$@"
}
OLD=/dev/shm/sem32.dcd_tracker
systemctl stop $UNIT
asWww --clear-groups -- sh -c "mkdir $OLD && echo squat >$OLD/x"
if asWww --clear-groups -- sh -c "echo squat >${SEM%/*}/x" 2>/dev/null; then
	fail "www-data wrote in the publisher's directory"
else
	pass "www-data cannot write in the publisher's directory"
fi
asWww --groups=dialout -- timeout 10 dcd_tracker /dev/$ADAPTER >/tmp/sq 2>&1
expect "www-data's own tracker cannot publish" "$?" 3
journalMark
systemctl start $UNIT
waitUntil 10 "the tracker starts beside the squatters and reports" \
	journalIs $UNIT "$CHECK" "$FREE"
[ "$(stat -c %U $SEM 2>&1)" = dcd_tracker ] &&
	pass "the object is the tracker's" ||
	fail "the object is $(stat -c %U $SEM 2>&1)'s"
asNobody evsem query >/tmp/q 2>&1
expect "uid 65534 believes it" "$? $(cat /tmp/q)" "0 posted 1"
expect "the service runs" "$(prop $UNIT ActiveState)" active
rm -rf $OLD

# Root's tracker, run by hand before the service's first start (the
# name free, as after a boot) and stopped by kill(1), leaves its object
# in the publisher's directory, given to the publisher when it was made:
# the service's start takes it over.
systemctl stop $UNIT
rm -f $SEM
dcd_tracker /dev/$ADAPTER >/tmp/byhand 2>&1 &
waitUntil 5 "root's tracker, run by hand, holds the name" test -e $SEM
kill $!
wait $!
expect "and leaves its object, the publisher's, when killed" \
	"$(stat -c %U $SEM 2>&1)" dcd_tracker
journalMark
systemctl start $UNIT
waitUntil 10 "the service takes root's leftover over and reports" \
	journalIs $UNIT "$CHECK" "$FREE"
# For the reader of the log: the unit's journal so far.
journalctl -u $UNIT --no-pager -o short-monotonic | sed 's/^/#   journal: /'

# The MQTT bridge set up as the README says, towards the guest's own
# mosquitto: the line's state retained and each change, a stop's offline,
# a bad option that ends it failed without restarts.  Purged after, so
# that the tracker's purge below finds only its own files.
MQTT=evsem-mqtt.service
TOPIC=dcd_tracker/dcdguest
# sub ARGS...: mosquitto_sub's messages (topic and payload), sorted.  By
# address: the guest has no /etc/hosts to name localhost.
sub() {
	mosquitto_sub -h 127.0.0.1 -v -W 10 "$@" 2>&1 | sort
}
waitUntil 10 "the guest's mosquitto runs" propIs mosquitto ActiveState active
aptGet "apt-get installs dcd-tracker-mqtt" install \
	./release/dcd-tracker-mqtt_*.deb
expect "not enabled on install" \
	"$(systemctl is-enabled $MQTT) $(prop $MQTT ActiveState)" "disabled inactive"
echo 'EVSEM_MQTT_OPTIONS="-h 127.0.0.1 -k 5"' >/etc/default/evsem-mqtt
systemctl enable --quiet --now $MQTT
waitUntil 10 "the bridge connects" \
	journalIs $MQTT "evsem-mqtt: connected to 127.0.0.1:1883 as evsem-mqtt-dcdguest-dcd_tracker"
# Real, effective, saved and file system ids, in systemd's dynamic range.
expect "as a dynamic user" "$(awk '/^Uid:/ {
	d = $2 >= 61184 && $2 <= 65519; print d, ($2 == $3 && $3 == $4 && $4 == $5) }' \
	/proc/"$(prop $MQTT MainPID)"/status)" "1 1"
expectExposure $MQTT
waitUntil 5 "the line is free" semIs "posted 1"
expect "retained: online and the line's state" \
	"$(sub -t 'dcd_tracker/+/#' -C 2)" "$TOPIC/availability online
$TOPIC/state free"
mosquitto_sub -h 127.0.0.1 -v -W 20 -C 2 -t $TOPIC/state >/tmp/sub 2>&1 &
s1=$!
waitUntil 10 "a subscriber has the retained state" grep -q free /tmp/sub
line on
expectExit "the line taken: the subscriber's second message" $s1 0 15
expect "is the new state" "$(cat /tmp/sub)" "$TOPIC/state free
$TOPIC/state occupied"
# An upgrade restarts a running bridge with the new program.
bridge=$(prop $MQTT MainPID)
journalMark
aptGet "apt-get upgrades dcd-tracker-mqtt" install \
	./upgrade/dcd-tracker-mqtt_*.deb
now=$(prop $MQTT MainPID)
expect "a new bridge of the new program runs" \
	"$([ "$now" != "$bridge" ] && echo new) $(prop $MQTT ActiveState) $(readlink /proc/"$now"/exe)" \
	"new active /usr/bin/evsem-mqtt"
waitUntil 10 "it connects again" \
	journalIs $MQTT "evsem-mqtt: connected to 127.0.0.1:1883 as evsem-mqtt-dcdguest-dcd_tracker"
systemctl stop $MQTT
expect "stopped cleanly" "$(prop $MQTT ActiveState) $(prop $MQTT ExecMainStatus)" \
	"inactive 0"
expect "retained: offline and the last state" \
	"$(sub -t 'dcd_tracker/+/#' -C 2)" "$TOPIC/availability offline
$TOPIC/state occupied"
echo 'EVSEM_MQTT_OPTIONS="-h 127.0.0.1 -q 7"' >/etc/default/evsem-mqtt
journalMark
systemctl start $MQTT
# A restart would keep it activating for RestartSec (5 s) first.
waitUntil 10 "a bad option ends it failed" propIs $MQTT ActiveState failed
expect "with exit status 2, not restarted" \
	"$(prop $MQTT ExecMainStatus) $(prop $MQTT NRestarts)" "2 0"
expectJournal "its one line says why" $MQTT \
	"evsem-mqtt: -q: invalid qos '7' (see evsem-mqtt --help)"
journalctl -u $MQTT --no-pager -o short-monotonic | sed 's/^/#   journal: /'
systemctl disable --quiet $MQTT
systemctl reset-failed $MQTT
aptGet "apt-get purge dcd-tracker-mqtt" purge dcd-tracker-mqtt

# An upgrade restarts the running instance with the new program, and a
# client that waited across it is released by the new tracker.
line on
waitUntil 10 "occupied before the upgrade" semIs reset
asNobody evsem wait -t 60000 >/tmp/w4 2>&1 &
w4=$!
sleep 1.5
pid=$(prop $UNIT MainPID)
journalMark
aptGet "apt-get upgrades both to $NEW" install \
	./upgrade/dcd-tracker_*.deb ./upgrade/libdoscalls-dev_*.deb
expect "both at $NEW" "$(installed)" "dcd-tracker $NEW ii
libdoscalls-dev $NEW ii"
main=$(prop $UNIT MainPID)
ended $pid && pass "the old tracker has ended" ||
	fail "the old tracker $pid still runs"
[ "$main" != 0 ] && [ "$main" != "$pid" ] && pass "a new one runs" ||
	fail "MainPID $main, before the upgrade $pid"
expect "from the new file, not a deleted one" "$(readlink /proc/$main/exe)" \
	/usr/bin/dcd_tracker
running $w4 && pass "the client waits on across the upgrade" ||
	fail "the client's wait ended: $(cat /tmp/w4)"
waitUntil 10 "the new tracker reports" journalIs $UNIT "$BUSY"
line off
expectExit "the client, released by the new tracker" $w4 0 10
sed 's/^/#   client: /' /tmp/w4

# With a policy-rc.d that forbids every action, the restart is asked for
# and refused: the instance runs on.  (A reinstall takes the upgrade's
# path through the maintainer scripts.)
printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
chmod 755 /usr/sbin/policy-rc.d
pid=$(prop $UNIT MainPID)
aptGet "a reinstall under a policy-rc.d that forbids" install --reinstall \
	./upgrade/dcd-tracker_*.deb
expect "the restart refused, the instance runs on" \
	"$(grep -c 'policy-rc.d returned 101' /tmp/apt.log) $(prop $UNIT MainPID)" \
	"1 $pid"
rm /usr/sbin/policy-rc.d

# A restart that fails is said, and the upgrade goes on.
mkdir -p /run/systemd/system/$UNIT.d
printf '[Service]\nExecStartPre=/bin/false\n' >/run/systemd/system/$UNIT.d/fail.conf
systemctl daemon-reload
aptGet "a reinstall whose restart fails" install --reinstall \
	./upgrade/dcd-tracker_*.deb
expect "the failed restart is said, the package configured" \
	"$(grep -c "dcd-tracker: $UNIT did not restart" /tmp/apt.log) $(installed | head -n 1)" \
	"1 dcd-tracker $NEW ii"
rm -r /run/systemd/system/$UNIT.d
systemctl daemon-reload
systemctl reset-failed $UNIT
systemctl start $UNIT
waitUntil 10 "it starts again" propIs $UNIT ActiveState active

# Enabled instances, for the purge below.
systemctl enable --quiet $UNIT dcd_tracker@ttyUSB9
expect "two instances enabled" \
	"$(find /etc/systemd/system -path '*.wants/dcd_tracker@*' | wc -l)" 2

# A remove stops the instance, and its unit goes.
pid=$(prop $UNIT MainPID)
aptGet "apt-get remove dcd-tracker" remove dcd-tracker
ended $pid && pass "the instance is stopped" ||
	fail "the tracker $pid still runs"
expect "its unit is gone" "$(prop $UNIT LoadState)" not-found

# A purge leaves only the system user, as Debian leaves system users (no
# enable link either); a reinstall then works as the first install did.
aptGet "apt-get purge dcd-tracker" purge dcd-tracker
expect "no file of the package is left" \
	"$(find /etc /usr /var/lib -name '*dcd[-_]tracker*')" ""
expect "only its system user" "$(getent passwd dcd_tracker |
	awk -F: '{ print $1, ($3 < 1000 ? "system" : "regular") }')" \
	"dcd_tracker system"
journalMark
aptGet "a reinstall after the purge" install ./upgrade/dcd-tracker_*.deb
systemctl start $UNIT
waitUntil 10 "an instance runs again" journalIs $UNIT "$CHECK" "$FREE"
waitUntil 5 "and is believed" semIs "posted 1"
finish
