#!/usr/bin/env bash
# Info-hash benchmark. Usage: bench/infohash/run.sh [BUILD_DIR] [FILES] [PIECE_LENGTH] [RUNS]
# Generates a large multi-file torrent, cuts its info dictionary out with
# tail/head, and times in one run:
#   baseline     sha1sum of the extracted info bytes
#   tarnview     tarnview-infohash on the whole torrent
#   libtorrent   lt::torrent_info parse of the whole torrent
# All three must agree on the hash; ratios are against the baseline.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
FILES="${2:-200000}"
PIECE_LENGTH="${3:-262144}"
RUNS="${4:-10}"

cmake --build "$BUILD" --target tarnview-infohash bench_maketorrent bench_lt_infohash >/dev/null

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
TORRENT="$WORK/big.torrent"
read -r OFFSET LENGTH < <("$BUILD/bench/bench_maketorrent" "$TORRENT" "$FILES" "$PIECE_LENGTH")
tail -c +"$((OFFSET + 1))" "$TORRENT" | head -c "$LENGTH" > "$WORK/info.bin"
printf 'torrent: %s bytes, %s files; info dictionary: %s bytes at offset %s\n' \
  "$(stat -c %s "$TORRENT")" "$FILES" "$LENGTH" "$OFFSET"

base_hash="$(sha1sum "$WORK/info.bin" | cut -d' ' -f1)"
ours_hash="$("$BUILD/bin/tarnview-infohash" "$TORRENT" | cut -d' ' -f1)"
lt_hash="$("$BUILD/bench/bench_lt_infohash" "$TORRENT" | cut -d' ' -f1)"
if [ "$base_hash" != "$ours_hash" ] || [ "$base_hash" != "$lt_hash" ]; then
  echo "hashes differ: sha1sum $base_hash, tarnview $ours_hash, libtorrent $lt_hash" >&2
  exit 1
fi
echo "all three agree: $base_hash"

# Mean wall time of RUNS runs in microseconds (after one warm-up run).
time_us() {
  "$@" >/dev/null
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < RUNS; i++)); do "$@" >/dev/null; done
  end=$(date +%s%N)
  echo $(((end - start) / RUNS / 1000))
}

base_us=$(time_us sha1sum "$WORK/info.bin")
ours_us=$(time_us "$BUILD/bin/tarnview-infohash" "$TORRENT")
lt_us=$(time_us "$BUILD/bench/bench_lt_infohash" "$TORRENT")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf '%-34s %10s %8s\n' "program (mean of $RUNS runs)" "time/ms" "ratio"
printf '%-34s %10.1f %8s\n' "sha1sum of the info bytes" "$(ratio "$base_us" 1000)" "1.00"
printf '%-34s %10.1f %8s\n' "tarnview-infohash" "$(ratio "$ours_us" 1000)" "$(ratio "$ours_us" "$base_us")"
printf '%-34s %10.1f %8s\n' "libtorrent torrent_info" "$(ratio "$lt_us" 1000)" "$(ratio "$lt_us" "$base_us")"
