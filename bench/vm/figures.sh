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

# The allocator's entry points of a static binary, counted with uprobes:
# an LD_PRELOAD counter would see nothing.  Each entry but free also has
# a return probe, so that a call made inside another (posix_memalign
# ending in malloc) is not counted twice.
TRACING=/sys/kernel/tracing

# heapProbe BIN: probes BIN's allocator from the offsets in /bin/BIN.probes.
heapProbe() {
	local name off
	while read -r name off; do
		echo "p:heap/$name /bin/$1:$off"
		[ "$name" = free ] || echo "r:heap/${name}_ret /bin/$1:$off"
	done </bin/$1.probes >>$TRACING/uprobe_events &&
	echo 1 >$TRACING/events/heap/enable &&
	: >$TRACING/trace ||
		{ fail "uprobes on $1 (the kernel needs CONFIG_UPROBE_EVENTS)"; finish; }
}

heapUnprobe() {
	echo 0 >$TRACING/events/heap/enable
	: >$TRACING/uprobe_events
}

# Marks a point in the trace: heapCount counts each stretch apart.
heapMark() {
	echo mark >$TRACING/trace_marker
}

# Prints, for each stretch of the trace between marks, the number of
# outermost calls of each entry point ("0 malloc 2": two before the first
# mark) and sets LOST when the trace buffer lost events.
heapCount() {
	awk '/^#/ { next }
	{
		for (i = 2; i < NF; i++)
			if ($i ~ /^[0-9]+\.[0-9]+:$/)
				break
		ev = $(i + 1)
		sub(/:$/, "", ev)
		pid = $1
		sub(/.*-/, "", pid)
	}
	ev == "tracing_mark_write" { part++; next }
	ev ~ /_ret$/ { if (depth[pid] > 0) depth[pid]--; next }
	{
		if (!depth[pid])
			n[part + 0 " " ev]++
		if (ev != "free")
			depth[pid]++
	}
	END { for (k in n) print k, n[k] }' $TRACING/trace | sort
	LOST=$(awk '/^(overrun|commit overrun|dropped events):/ { n += $NF }
	    END { print n + 0 }' $TRACING/per_cpu/cpu0/stats)
}

# sumHeap FILE PART: sets ALLOCS and FREES to the calls in PART and
# CALLS to them by name.
sumHeap() {
	local part name k
	ALLOCS=0 FREES=0 CALLS=
	while read -r part name k; do
		[ "$part" = "$2" ] || continue
		if [ "$name" = free ]; then
			FREES=$k
		else
			ALLOCS=$((ALLOCS + k))
		fi
		CALLS="$CALLS${CALLS:+, }$name $k"
	done <"$1"
}

lineStart on

# startPair OUT: dcd_tracker (pid t, output in OUT) and the minimal loop
# (pid m) side by side, once the tracker has made its first report.
startPair() {
	startTracker "$1" /dev/null
	t=$T
	minimal_loop "$PORT" &
	m=$!
	waitFor "$1" "*$BUSY" 10 "occupied report" || finish
}

section "system calls per unchanged cycle (strace -c, DCD steady on)"
startPair out.sc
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

section "heap allocations (uprobes on the allocator of the static binary)"
mount -t tracefs nodev $TRACING 2>/dev/null
# First the counter itself, on calls whose number is known: the runs of
# 0 and of 20 apart by 20 of each, 80 frees.  What the run of 0 calls is
# glibc's own start-up of a static program, dcd_tracker's as well.
heapProbe alloc_each
alloc_each 0 && heapMark && alloc_each 20 && heapMark ||
	fail "alloc_each did not run"
heapCount >/tmp/heap.check
heapUnprobe
sumHeap /tmp/heap.check 0
startup=$ALLOCS startupCalls=$CALLS
echo "  counter check: alloc_each 0: $ALLOCS allocations, $FREES frees ($CALLS)"
awk '$1 == 1 { n[$2] += $3 } $1 == 0 { n[$2] -= $3 }
    END { for (k in n) print 0, k, n[k] }' /tmp/heap.check | sort >/tmp/heap.diff
sumHeap /tmp/heap.diff 0
echo "  counter check: alloc_each 20, less that: $CALLS"
want="aligned_alloc 20, calloc 20, free 80, malloc 20, posix_memalign 20, realloc 20"
if [ "$CALLS" = "$want" ] && [ "$LOST" = 0 ]; then
	echo "  counter check: exact"
else
	fail "counter check: expected $want ($LOST events lost)"
fi

heapProbe dcd_tracker
startTracker out.heap /dev/null busy || finish
t=$T
heapMark
# Every way through the loop: a fall, a rise, a dial, steady cycles.
line off
waitFor out.heap "*$FREE" 10 "free report" || finish
line on
waitFor out.heap "*$FREE$BUSY" 5 "occupied report" || finish
line off
waitFor out.heap "*$BUSY$CHECK" 10 "checking text" && line on
waitFor out.heap "*$CHECK$DIAL" 5 "dialing text" || finish
sleep 3
heapCount >/tmp/heap.ours
stop $t
heapUnprobe
sumHeap /tmp/heap.ours 0
echo "  up to the first report: $ALLOCS allocations, $FREES frees ($CALLS);" \
	"glibc's start-up: $startup ($startupCalls)"
sumHeap /tmp/heap.ours 1
echo "  after it (a fall, a rise, a dial, 3 s steady):" \
	"$ALLOCS allocations, $FREES frees${CALLS:+ ($CALLS)}"
[ "$LOST" = 0 ] || fail "the trace lost $LOST events"

# rss PID: the resident set in kB, walked from the page tables.  VmHWM
# is no use here: before Linux 6.2 a small process's counters lag behind.
rss() {
	awk '/^Rss:/ { print $2 }' "/proc/$1/smaps_rollup"
}

section "peak resident memory, side by side (smaps_rollup Rss, 5 samples)"
startPair out.rss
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
