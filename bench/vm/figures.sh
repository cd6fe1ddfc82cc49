# figures.sh - dcd_tracker on the real 8250 driver, measured in the guest:
# system calls per unchanged cycle, heap allocations after start, peak
# resident memory, and the delay from a change of DCD to its report.
# The minimal C loop runs beside it where a ratio is wanted, and for the
# resident memory the same loop with libstdc++ loaded as well.
. /bin/scenario-lib.sh

section() {
	printf '\n== %s\n' "$*"
}

# Prints each system call of an strace -c table with its calls per cycle,
# a cycle being one sleep, a ppoll in dcd_tracker (the one strace
# attached in is restarted).
perCycle() {
	awk '$1 ~ /^[0-9.]+$/ && $NF != "total" { calls[$NF] = $4 }
	END {
		for (n in calls)
			if (n ~ /sleep$|^ppoll$|^restart_syscall$/)
				c += calls[n]
		printf "  %d cycles\n", c
		for (n in calls)
			printf "  %-16s %5d calls, %.2f per cycle\n", n, calls[n],
			    c ? calls[n] / c : 0
	}' "$1"
}

# The allocator's entry points in the shared C library, counted with
# uprobes, which see every call into it (libstdc++'s operator new calls
# malloc) without a preloaded counter that would itself change the start.
# Each entry but free also has a return probe, so that a call made inside
# another (posix_memalign ending in malloc) is not counted twice.  The
# probes fire in every process that maps the library: only those of the
# given pids are counted.
TRACING=/sys/kernel/tracing
read -r _ LIBC _ </bin/heap.probes

# heapProbe: probes the allocator from the offsets in /bin/heap.probes.
heapProbe() {
	local name lib off
	while read -r name lib off; do
		echo "p:heap/$name $lib:$off"
		[ "$name" = free ] || echo "r:heap/${name}_ret $lib:$off"
	done </bin/heap.probes >>$TRACING/uprobe_events &&
	echo 1 >$TRACING/events/heap/enable &&
	: >$TRACING/trace ||
		{ fail "uprobes on $LIBC (the kernel needs CONFIG_UPROBE_EVENTS)"; finish; }
}

heapUnprobe() {
	echo 0 >$TRACING/events/heap/enable
	: >$TRACING/uprobe_events
}

# Marks a point in the trace: heapCount counts each stretch apart.
heapMark() {
	echo mark >$TRACING/trace_marker
}

# heapCount PID...: prints, for each stretch of the trace between marks,
# the number of outermost calls of each entry point by the threads PID
# ("0 malloc 2": two before the first mark) and sets LOST when the trace
# buffer lost events.
heapCount() {
	awk -v pids=" $* " '/^#/ { next }
	{
		for (i = 2; i < NF; i++)
			if ($i ~ /^[0-9]+\.[0-9]+:$/)
				break
		ev = $(i + 1)
		sub(/:$/, "", ev)
		# "COMM-PID [CPU]": a thread name may have spaces.
		for (j = 2; j < i && $j !~ /^\[[0-9]+\]$/; j++)
			;
		pid = $(j - 1)
		sub(/.*-/, "", pid)
	}
	ev == "tracing_mark_write" { part++; next }
	index(pids, " " pid " ") == 0 { next }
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

# run COMMAND...: runs COMMAND and sets PID to its pid.
run() {
	"$@" &
	PID=$!
	wait $PID
}

section "system calls per cycle, nobody else on the port (strace -c)"
startTracker out.alone /dev/null free || finish
strace -c -o /tmp/sc.alone -p $T 2>/dev/null &
s1=$!
sleep 12
kill -INT $s1
wait $s1
stop $T
echo "dcd_tracker:"
perCycle /tmp/sc.alone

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

section "heap allocations (uprobes on the allocator of $LIBC)"
mount -t tracefs nodev $TRACING 2>/dev/null
# First the counter itself, on calls whose number is known: the runs of
# 0 and of 20 apart by 20 of each, 80 frees.  What the run of 0 calls is
# the start-up of a dynamically linked C program, dcd_tracker's as well.
heapProbe
run alloc_each 0 && a=$PID && heapMark &&
	run alloc_each 20 && b=$PID && heapMark ||
	fail "alloc_each did not run"
heapCount $a $b >/tmp/heap.check
heapUnprobe
sumHeap /tmp/heap.check 0
startup=$ALLOCS startupCalls=$CALLS
echo "  counter check: alloc_each 0: $ALLOCS allocations, $FREES frees${CALLS:+ ($CALLS)}"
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

heapProbe
startTracker out.heap /dev/null busy || finish
t=$T
heapMark
# The probes are on one library: the tracker must be using it.
grep -q " $LIBC\$" /proc/$t/maps ||
	{ fail "dcd_tracker does not map $LIBC"; finish; }
# Every way through the loop: a fall, a rise, a dial, steady cycles.
line off
waitFor out.heap "*$FREE" 10 "free report" || finish
line on
waitFor out.heap "*$FREE$BUSY" 5 "occupied report" || finish
line off
waitFor out.heap "*$BUSY$CHECK" 10 "checking text" && line on
waitFor out.heap "*$CHECK$DIAL" 5 "dialing text" || finish
sleep 3
tids=$(ls /proc/$t/task)
heapCount $tids >/tmp/heap.ours
stop $t
heapUnprobe
sumHeap /tmp/heap.ours 0
echo "  up to the first report: $ALLOCS allocations, $FREES frees${CALLS:+ ($CALLS)};" \
	"a C program's start-up: $startup${startupCalls:+ ($startupCalls)}"
sumHeap /tmp/heap.ours 1
echo "  after it (a fall, a rise, a dial, 3 s steady):" \
	"$ALLOCS allocations, $FREES frees${CALLS:+ ($CALLS)}"
[ "$LOST" = 0 ] || fail "the trace lost $LOST events"

# rss PID: the resident set in kB, walked from the page tables.  VmHWM
# is no use here: before Linux 6.2 a small process's counters lag behind.
rss() {
	awk '/^Rss:/ { print $2 }' "/proc/$1/smaps_rollup"
}

# maps PID: the Rss and Anonymous in kB of each file PID maps, and
# of its heap, stack and other mappings, a line "NAME RSS ANON" each.
# Anonymous is what the process has of its own: a written page of a
# library.  (Private_Dirty is no use here: the initramfs keeps every
# page of its files dirty.)
maps() {
	awk '$1 ~ /^[0-9a-f]+-[0-9a-f]+$/ {
		key = NF >= 6 ? $6 : "[anon]"
		if (key ~ /^\/bin\//)
			key = "(program)"
		else
			sub(/.*\//, "", key)
		seen[key] = 1
		next
	}
	$1 == "Rss:" { rss[key] += $2 }
	$1 == "Anonymous:" { anon[key] += $2 }
	END { for (k in seen) print k, rss[k] + 0, anon[k] + 0 }' "/proc/$1/smaps"
}

# ratio A B
ratio() {
	awk -v a=$1 -v b=$2 'BEGIN { printf "%.2fx", a / b }'
}

section "peak resident memory, side by side (smaps_rollup Rss, 5 samples)"
startPair out.rss
minimal_loop_stdcxx "$PORT" &
c=$!
ours=0 floor=0 cxx=0
i=0
while [ $i -lt 5 ]; do
	sleep 1
	x=$(rss $t) y=$(rss $m) z=$(rss $c)
	[ "$x" -gt $ours ] && ours=$x
	[ "$y" -gt $floor ] && floor=$y
	[ "$z" -gt $cxx ] && cxx=$z
	i=$((i + 1))
done
maps $t >/tmp/maps.t
maps $m >/tmp/maps.m
maps $c >/tmp/maps.c
echo "  VmHWM as the kernel counts it:" \
	"$(awk '/^VmHWM/ { print $2 }' /proc/$t/status) kB against" \
	"$(awk '/^VmHWM/ { print $2 }' /proc/$m/status) kB and" \
	"$(awk '/^VmHWM/ { print $2 }' /proc/$c/status) kB"
stop $t $m $c
echo "  dcd_tracker $ours kB, minimal C loop $floor kB: $(ratio $ours $floor)" \
	"(target at most 1.25x)"
echo "  the loop with libstdc++ loaded: $cxx kB, $(ratio $cxx $floor) the" \
	"loop's; dcd_tracker $(ratio $ours $cxx) its"
echo "  by mapping, at the last sample: Rss kB (anonymous)"
printf '  %-24s %12s %12s %12s\n' "" dcd_tracker "C loop" "C loop+C++"
# Largest of dcd_tracker's first.
awk 'FNR == 1 { f++ }
{ rss[$1, f] = $2; anon[$1, f] = $3; keys[$1] = 1 }
function cell(k, f) {
	return ((k, f) in rss) ? sprintf("%d (%d)", rss[k, f], anon[k, f]) : "-"
}
END {
	for (k in keys)
		printf "%d\t  %-24s %12s %12s %12s\n",
		    ((k, 1) in rss) ? rss[k, 1] : 0, k,
		    cell(k, 1), cell(k, 2), cell(k, 3)
}' /tmp/maps.t /tmp/maps.m /tmp/maps.c | sort -nr | cut -f 2-
awk 'FNR == 1 { f++ } { n[f] += $2 }
END { printf "  %-24s %12d %12d %12d\n", "all", n[1], n[2], n[3] }' \
	/tmp/maps.t /tmp/maps.m /tmp/maps.c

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
	/sleep\(|ppoll\(/ { if (seen) sleeps++; next }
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
delays -e trace=ioctl,write,clock_nanosleep,nanosleep,ppoll
section "the same, only the reports traced (seccomp: no stop at the rest)"
delays -f --seccomp-bpf -e trace=write
finish
