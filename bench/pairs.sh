#!/bin/bash
# Reads the raw figures of bench/run.sh and sets two players side by side,
# run by run: each run of the one against the same run of the other, which
# bench/run.sh took next to it in time, so that what the machine's other
# work did to that run it did to both. Prints, for each clip, the medians of
# CPU s (the player's and its X server's), wall overhead and peak RSS of
# both, the ratio of the medians, and the median, lowest and highest of the
# run-by-run ratios of CPU: the spread of those is the noise to read a
# difference against.
#
#   bench/pairs.sh RAW.tsv [PLAYER [OTHER]]
#
# PLAYER defaults to Tolvenik, OTHER to Tolvenik-before; RAW.tsv is the
# file bench/run.sh names on its last line. The clips' lengths, for the
# overhead, are read from bench/run.sh's table.
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 RAW.tsv [PLAYER [OTHER]]" >&2; exit 2; }
raw=$1
one=${2:-Tolvenik}
other=${3:-Tolvenik-before}
here=$(cd "$(dirname "$0")" && pwd)
# the clips' lengths, from run.sh's own table
lengths=$(sed -n '/^declare -A seconds=(/,/)$/p' "$here/run.sh" | grep -o '\[[^]]*\]=[0-9]*' | tr -d '[]' | tr '\n' ' ')

echo "| clip | $one CPU s | $other CPU s | ratio of medians | run-by-run CPU ratio: median (lowest-highest) | wall overhead s | peak RSS MiB | runs |"
echo "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
awk -F'\t' -v one="$one" -v other="$other" -v lengths="$lengths" '
  function median(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    if (n == 0) return "-"
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function extreme(list, sign,   n, a, i, m) {
    n = split(list, a, " ")
    m = a[1]
    for (i = 2; i <= n; i++) if (sign * (a[i] - m) > 0) m = a[i]
    return m
  }
  BEGIN { n = split(lengths, pairs, " "); for (i = 1; i <= n; i++) { split(pairs[i], kv, "="); seconds[kv[1]] = kv[2] } }
  $2 == one || $2 == other {
    if (!($1 in seen)) { seen[$1] = 1; clips[++nclips] = $1 }
    cpu[$1, $2, $3] = $5 + $6 + $10
    c[$1, $2] = c[$1, $2] " " ($5 + $6 + $10)
    o[$1, $2] = o[$1, $2] " " ($4 - seconds[$1])
    r[$1, $2] = r[$1, $2] " " ($7 / 1024)
    runs[$1, $3] = 1
  }
  END {
    for (k = 1; k <= nclips; k++) {
      clip = clips[k]; list = ""; count = 0
      for (key in runs) {
        split(key, part, SUBSEP)
        mine = clip SUBSEP one SUBSEP part[2]; theirs = clip SUBSEP other SUBSEP part[2]
        if (part[1] != clip || !(mine in cpu) || !(theirs in cpu)) continue
        if (cpu[theirs] > 0) { list = list " " cpu[mine] / cpu[theirs]; count++ }
      }
      a = median(c[clip, one]); b = median(c[clip, other])
      printf "| %s | %.2f | %.2f | %.3f | %.3f (%.3f-%.3f) | %.3f / %.3f | %.1f / %.1f | %d |\n", clip, a, b, (b > 0 ? a / b : 0),
        median(list), extreme(list, -1), extreme(list, 1), median(o[clip, one]), median(o[clip, other]),
        median(r[clip, one]), median(r[clip, other]), count
    }
  }' "$raw"
