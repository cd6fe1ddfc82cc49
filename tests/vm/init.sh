#!/bin/sh
# /init of the test guest: runs /scenario and sends its output and exit
# status back to the host over the two ports of a PCI UART, so that neither
# mixes with kernel messages on the console.
export PATH=/bin
# The runner gives busybox and sh alone: the guest's busybox may not run
# on the machine that packed it.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/shm
mount -t tmpfs -o mode=1777 shm /dev/shm
# Where dialers put their UUCP locks, as on Debian.
mkdir -p /run/lock /var
chmod 1777 /run/lock
ln -s /run/lock /var/lock

pciPorts() {
	for t in /sys/class/tty/ttyS*; do
		case $(readlink "$t") in
		*/pci*) echo "${t##*/ttyS}" ;;
		esac
	done | sort -n
}
set -- $(pciPorts)
if [ $# -lt 2 ]; then
	echo "vm: no PCI serial ports" >/dev/console
	reboot -f
fi
out=/dev/ttyS$1 status=/dev/ttyS$2
stty -F "$out" raw -echo 115200
stty -F "$status" raw -echo 115200

# Set by the runner on the kernel command line.
limit=${vmtimeout:-60}

exec 3>"$out"
if [ -f /lib/modules/load ]; then
	while read -r m; do
		insmod "/lib/modules/$m.ko" && continue
		echo "vm: cannot load module $m" >&3
		exec 3>&-
		echo 1 >"$status"
		reboot -f
	done </lib/modules/load
fi
cd /tmp
# fd 3 stays ours: the programs under test get only their standard files.
sh /scenario </dev/null >&3 2>&1 3>&- &
pid=$!
(
	sleep "$limit"
	echo "vm: scenario still running after $limit s, killed" >&3
	kill -9 $pid
) &
wait $pid
rc=$?

# Nothing of the scenario may outlive it; the last close of the output
# port then waits until every byte is out.
kill -9 -1 2>/dev/null
others() {
	for d in /proc/[0-9]*; do
		# Kernel threads and zombies have no executable.
		[ "${d#/proc/}" != 1 ] && [ -e "$d/exe" ] && return 0
	done
	return 1
}
n=0
while others && [ $n -lt 100 ]; do
	usleep 20000
	n=$((n + 1))
done
exec 3>&-
echo "$rc" >"$status"
reboot -f
