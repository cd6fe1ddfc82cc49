# figures.sh - dcd_tracker on the real 8250 driver, measured in the guest:
# system calls per unchanged cycle, heap allocations after start, peak
# resident memory, and the delay from a change of DCD to its report.
# The minimal C loop runs beside it where a ratio is wanted.
. /bin/scenario-lib.sh

section() {
	printf '\n== %s\n' "$*"
}

# Prints each system call of an strace -c table with its calls per cycle,
# a cycle being one sleep (the one strace attached in is restarted).
perCycle() {
	awk '$1 ~ /^[0-9.]+$/ && $NF != "total" { calls[$NF] = $4 }
	END {
		for (n in calls)
			if (n ~ /sleep$|^restart_syscall$/)
				c += calls[n]
		printf "  %d cycles\n", c
		for (n in calls)
			printf "  %-16s %5d calls, %.2f per cycle\n", n, calls[n],
			    c ? calls[n] / c : 0
	}' "$1"
}

count() {
	set -- $(od -An -tu8 /tmp/mc)
	ALLOCS=$1 FREES=$2
}

lineStart on

section "system calls per unchanged cycle (strace -c, DCD steady on)"
dcd_tracker "$PORT" >out.sc 2>/dev/null &
t=$!
minimal_loop "$PORT" &
m=$!
waitFor out.sc "*$BUSY" 10 "occupied report" || finish
strace -c -o /tmp/sc.ours -p $t 2>/dev/null &
s1=$!
strace -c -o /tmp/sc.min -p $m 2>/dev/null &
s2=$!
sleep 24
kill -INT $s1 $s2
wait $s1 $s2
stop $t $m
echo "dcd_tracker:"
perCycle /tmp/sc.ours
echo "minimal C loop:"
perCycle /tmp/sc.min

section "heap allocations (LD_PRELOAD counter)"
MALLOC_COUNT_FILE=/tmp/mc LD_PRELOAD=/bin/malloc_count.so \
	dcd_tracker "$PORT" >out.heap 2>/dev/null &
t=$!
waitFor out.heap "*$BUSY" 10 "occupied report" || finish
count
a0=$ALLOCS f0=$FREES
# Every way through the loop: a fall, a rise, a dial, steady cycles.
line off
waitFor out.heap "*$FREE" 10 "free report" || finish
line on
waitFor out.heap "*$FREE$BUSY" 5 "occupied report" || finish
line off
waitFor out.heap "*$BUSY$CHECK" 10 "checking text" && line on
waitFor out.heap "*$CHECK$DIAL" 5 "dialing text" || finish
sleep 3
count
stop $t
echo "  up to the first report: $a0 allocations, $f0 frees"
echo "  after it (a fall, a rise, a dial, 3 s steady):" \
	"$((ALLOCS - a0)) allocations, $((FREES - f0)) frees"

# rss PID: the resident set in kB, walked from the page tables.  VmHWM
# is no use here: before Linux 6.2 a small process's counters lag behind.
rss() {
	awk '/^Rss:/ { print $2 }' "/proc/$1/smaps_rollup"
}

section "peak resident memory, side by side (smaps_rollup Rss, 5 samples)"
dcd_tracker "$PORT" >out.rss 2>/dev/null &
t=$!
minimal_loop "$PORT" &
m=$!
waitFor out.rss "*$BUSY" 10 "occupied report" || finish
ours=0 floor=0
i=0
while [ $i -lt 5 ]; do
	a=$(rss $t) b=$(rss $m)
	[ "$a" -gt $ours ] && ours=$a
	[ "$b" -gt $floor ] && floor=$b
	sleep 1
	i=$((i + 1))
done
echo "  VmHWM as the kernel counts it:" \
	"$(awk '/^VmHWM/ { print $2 }' /proc/$t/status) kB against" \
	"$(awk '/^VmHWM/ { print $2 }' /proc/$m/status) kB"
stop $t $m
echo "  dcd_tracker $ours kB, minimal C loop $floor kB:" \
	"$(awk -v a=$ours -v b=$floor 'BEGIN { printf "%.2fx", a / b }')" \
	"(target at most 1.50x)"

# delays STRACE-OPTION...: falls and rises at different points of the
# one-second cycle, under strace -ttt; prints the delays to each report.
delays() {
	strace -ttt -o /tmp/st "$@" dcd_tracker "$PORT" >out.st 2>/dev/null &
	s1=$!
	waitFor out.st "*$BUSY" 15 "occupied report" || finish
	i=0
	while [ $i -lt 6 ]; do
		usleep $((200000 + 170000 * i))
		line off
		waitFor out.st "*$FREE" 10 "free report" || break
		usleep $((300000 + 130000 * i))
		line on
		waitFor out.st "*$BUSY" 5 "occupied report" || break
		i=$((i + 1))
	done
	# strace holds off fatal signals while it runs a command.
	stop $(pidof dcd_tracker)
	wait $s1 2>/dev/null
	# In time order: the helper's changes, the program's readings (or,
	# traced without them, its checking text) and its reports; -f puts
	# the pid first.
	sed 's/^[0-9][0-9]*  *\([0-9][0-9]*\.\)/\1/' /tmp/st |
	sort -n /tmp/line.log - | awk '
	function note(key, d) {
		if (!(key in n) || d < lo[key]) lo[key] = d
		if (!(key in n) || d > hi[key]) hi[key] = d
		n[key]++
	}
	$2 == "on" || $2 == "off" {
		want = $2 == "on"; changed = $1; seen = 0; sleeps = 0; next
	}
	/TIOCMGET/ {
		if (changed && !seen && ($0 ~ /TIOCM_CAR/) == want) {
			seen = 1; read = $1; from = "reading"
		}
		next
	}
	/sleep\(/ { if (seen) sleeps++; next }
	/write\(1, "Checking/ {
		if (changed && !seen) { seen = 1; read = $1; from = "checking" }
		next
	}
	/write\(1, "Line is/ {
		if (started && changed) {
			kind = want ? "rise" : "fall"
			note(kind " change->report (s)", $1 - changed)
			if (seen) {
				note(kind " " from "->report (s)", $1 - read)
				if (from == "reading")
					note(kind " sleeps between", sleeps)
			}
		}
		started = 1; changed = 0
	}
	END {
		for (k in n)
			printf "  %-30s n=%d  min %.3f  max %.3f\n", k, n[k], lo[k], hi[k]
	}' | sort
}

section "delay from a change of DCD to its report, every reading traced"
delays -e trace=ioctl,write,clock_nanosleep,nanosleep
section "the same, only the reports traced (seccomp: no stop at the rest)"
delays -f --seccomp-bpf -e trace=write
finish
