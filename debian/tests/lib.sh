# lib.sh - sourced by the tests: expect, a scratch directory, a holder of a
# semaphore built against the installed library.

tmp=${AUTOPKGTEST_TMP:-$(mktemp -d)}
fail() {
	printf "FAIL: %s\n" "$*"
	exit 1
}

# expect STATUS OUTPUT COMMAND...: its status and both streams, together.
expect() {
	want=$1 wantOut=$2
	shift 2
	st=0
	out=$("$@" 2>&1) || st=$?
	[ "$st" = "$want" ] && [ "$out" = "$wantOut" ] ||
		fail "$*: status $st, '$out'; expected $want, '$wantOut'"
	printf "ok: %s\n" "$*"
}

# Builds semhold, which creates a semaphore reset, posts it for each line
# on its input and closes it at the end of input, from pkg-config alone.
buildSemhold() {
	# shellcheck disable=SC2046
	cc -std=c11 -Wall -Wextra -Werror tests/install/semhold.c \
		$(pkg-config --cflags --libs doscalls) -o "$tmp/semhold" ||
		fail "semhold does not build against libdoscalls-dev"
}

# startHolder NAME [SETPRIV-ARGS...]: semhold on NAME, fed from the fifo
# $tmp/post; its pid in holder once it has said ready.
startHolder() {
	name=$1
	shift
	rm -f "$tmp/post" "$tmp/ready"
	mkfifo "$tmp/post"
	setpriv "$@" -- "$tmp/semhold" "$name" <"$tmp/post" >"$tmp/ready" 9>&- &
	holder=$!
	exec 9>"$tmp/post"
	for _ in $(seq 50); do
		[ "$(cat "$tmp/ready")" = ready ] && return 0
		sleep 0.1
	done
	fail "semhold did not create $name"
}

post() {
	echo post >&9
	sleep 0.2
}

# Ends the holder: it closes the semaphore at the end of its input.
stopHolder() {
	exec 9>&-
	wait "$holder" || fail "semhold failed"
}
