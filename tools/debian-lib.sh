# Shared helpers of tools/build-cpython.sh and tools/debian-root.sh; source it, do not run it.
#
#   system_mirror        the Debian archive this machine's apt uses (see below)
#   tool_cache           the tools' cache folder: $KELVORA_TOOLS_CACHE, by default
#                        ~/.cache/kelvora-tools (the cached interpreters and roots of
#                        one machine, shared by every checkout on it)

tool_cache() {
    printf '%s\n' "${KELVORA_TOOLS_CACHE:-${HOME:?set HOME or KELVORA_TOOLS_CACHE}/.cache/kelvora-tools}"
}

# Prints the Debian archive this machine's apt uses: the first URI of a `deb` source of a
# Debian suite (this release's codename, stable, unstable, ...) in the deb822 files of
# sources.list.d, then in sources.list; a security archive is never taken. Fails if none.
system_mirror() {
    local sl sp codename f
    sl=$(apt-config shell X Dir::Etc::sourcelist/f 2>/dev/null | sed -n "s/^X='\(.*\)'$/\1/p")
    sp=$(apt-config shell X Dir::Etc::sourceparts/d 2>/dev/null | sed -n "s/^X='\(.*\)'$/\1/p")
    sl=${sl:-/etc/apt/sources.list} sp=${sp:-/etc/apt/sources.list.d/}
    codename=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release 2>/dev/null | tr -d '"')
    for f in "${sp%/}"/*.sources; do
        [ -f "$f" ] || continue
        awk -v cn="$codename" '
            function debian(s,   n, t, i) {   # does the Suites field name a Debian suite?
                n = split(s, t, /[ \t]+/)
                for (i = 1; i <= n; i++)
                    if (t[i] != "" && (t[i] == cn || t[i] ~ /^(stable|oldstable|testing|unstable|sid|experimental)$/ ||
                        (cn != "" && index(t[i], cn "-") == 1 && t[i] !~ /-security$/)))
                        return 1
                return 0
            }
            function flush(   n, u, i) {
                if (types ~ /(^|[ \t])deb([ \t]|$)/ && tolower(enabled) != "no" && suites !~ /-security/ && debian(suites)) {
                    n = split(uris, u, /[ \t]+/)
                    for (i = 1; i <= n; i++)
                        if (u[i] ~ /^(https?|file):/ && u[i] !~ /security/) { sub(/\/+$/, "", u[i]); print u[i]; found = 1; exit }
                }
                types = uris = suites = enabled = key = ""
            }
            /^[ \t]*#/ { next }
            /^[ \t]*$/ { flush(); next }
            /^[ \t]/ { v = $0; sub(/^[ \t]+/, "", v)
                       if (key == "types") types = types " " v; else if (key == "uris") uris = uris " " v
                       else if (key == "suites") suites = suites " " v; next }
            { key = tolower($0); sub(/[ \t]*:.*/, "", key); v = $0; sub(/^[^:]*:[ \t]*/, "", v); sub(/[ \t]+$/, "", v)
              if (key == "types") types = v; else if (key == "uris") uris = v
              else if (key == "suites") suites = v; else if (key == "enabled") enabled = v }
            END { if (!found) flush(); exit !found }' "$f" && return 0
    done
    [ -f "$sl" ] && awk -v cn="$codename" '
        $1 != "deb" { next }
        { i = 2; if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ } }
        i + 1 > NF { next }
        { uri = $i; suite = $(i + 1) }
        uri !~ /^(https?|file):/ || uri ~ /security/ || suite ~ /-security$|\/updates$/ { next }
        suite == cn || suite ~ /^(stable|oldstable|testing|unstable|sid|experimental)$/ || (cn != "" && index(suite, cn "-") == 1) {
            sub(/\/+$/, "", uri); print uri; found = 1; exit }
        END { exit !found }' "$sl"
}
