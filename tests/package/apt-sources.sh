# apt-sources.sh - sourced: the host's apt sources and proxy, for
# mmdebstrap.  Sets mirrors (the sources files, whole, one-line or deb822:
# mmdebstrap pastes a file given as a mirror into the chroot's sources)
# and proxies (--aptopt options).  Returns 1 when the host has none.

eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
parts=${parts%/}
mirrors=()
if grep -Eqs '^[[:space:]]*deb(-src)?[[:space:]]' "$list"; then
	mirrors+=("$list")
fi
for f in "$parts"/*.list "$parts"/*.sources; do
	[ -s "$f" ] && mirrors+=("$f")
done
proxies=()
while IFS= read -r opt; do
	proxies+=("--aptopt=$opt")
done < <(apt-config dump | grep -i '^Acquire::[^ ]*proxy')
[ ${#mirrors[@]} -gt 0 ]
