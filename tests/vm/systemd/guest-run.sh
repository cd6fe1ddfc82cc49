#!/bin/sh
# guest-run.sh - the test guest's one job under systemd: run /vmtest/scenario
# once the boot is done, send its output and exit status back over the two
# ports of the PCI UART at 00:04.0, then power off.
limit=$(sed -n 's/.*vmtimeout=\([0-9]*\).*/\1/p' /proc/cmdline)

portsAt() {
	for t in /sys/class/tty/ttyS*; do
		case $(readlink "$t") in
		*/"$1"/*) echo "${t##*/ttyS}" ;;
		esac
	done | sort -n
}
set -- $(portsAt 0000:00:04.0)
if [ $# -lt 2 ]; then
	echo "guest-run: no PCI serial ports for the results" >/dev/console
	systemctl poweroff --force --force
fi
out=/dev/ttyS$1 status=/dev/ttyS$2
stty -F "$out" raw -echo 115200
stty -F "$status" raw -echo 115200

exec 3>"$out"
cd /tmp || exit 1
bash /vmtest/scenario </dev/null >&3 2>&1 &
pid=$!
(
	sleep "${limit:-120}"
	echo "guest-run: scenario still running after ${limit:-120} s, killed" >&3
	kill -9 $pid
) &
timer=$!
wait $pid
rc=$?
kill $timer 2>/dev/null
# The last close of the port waits until every byte is out.
exec 3>&-
echo "$rc" >"$status"
systemctl poweroff --force --force
