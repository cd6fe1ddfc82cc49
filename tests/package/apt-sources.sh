# shellcheck shell=bash
# apt-sources.sh - sourced: the host's apt sources and proxy, for
# mmdebstrap.
#
# aptSources SUITE DIR sets suite (SUITE, or the host's release when SUITE
# is empty), mirrors (the sources files, whole, one-line or deb822:
# mmdebstrap pastes a file given as a mirror into the chroot's sources)
# and proxies (--aptopt options).  For a suite other than the host's, the
# files are copies in DIR with the host's suite names turned into SUITE's
# (bookworm-updates into trixie-updates), the archive the same.  Returns
# 1 when the host has no sources.

# The host's release as its sources name it: the os-release codename when
# a source serves it, else the first suite the sources serve (unstable's
# os-release names the next release).
hostSuite() {
	local codename listed
	codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
	listed=$(apt-get indextargets --format '$(CODENAME)' \
		'Identifier: Packages' 2>/dev/null | sort -u)
	if [ -n "$codename" ] && grep -qxF "$codename" <<<"$listed"; then
		echo "$codename"
	elif grep -qv -- - <<<"$listed"; then
		grep -v -- - <<<"$listed" | head -n 1
	else
		echo "$codename"
	fi
}

aptSources() {
	local host list parts f opt files=()
	host=$(hostSuite)
	suite=${1:-$host}
	[ -n "$suite" ] || return 1
	eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
	parts=${parts%/}
	if grep -Eqs '^[[:space:]]*deb(-src)?[[:space:]]' "$list"; then
		files+=("$list")
	fi
	for f in "$parts"/*.list "$parts"/*.sources; do
		[ -s "$f" ] && files+=("$f")
	done
	mirrors=()
	if [ "$suite" = "$host" ]; then
		mirrors=("${files[@]}")
	else
		[ -n "$host" ] || return 1
		for f in "${files[@]}"; do
			awk -v from="$host" -v to="$suite" '
			/^[[:space:]]*(Suites:|deb(-src)?[[:space:]])/ {
				for (i = 1; i <= NF; i++)
					if ($i == from || index($i, from "-") == 1)
						$i = to substr($i, length(from) + 1)
			}
			{ print }' "$f" >"$2/${f##*/}" || return 1
			mirrors+=("$2/${f##*/}")
		done
	fi
	proxies=()
	while IFS= read -r opt; do
		proxies+=("--aptopt=$opt")
	done < <(apt-config dump | grep -i '^Acquire::[^ ]*proxy')
	[ ${#mirrors[@]} -gt 0 ]
}
