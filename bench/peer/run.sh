#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Time to the first 64 KiB of a torrent's file from tarnview-seed on 127.0.0.1:
# tarnview-service (listing lookup + ranged stream request) against webtorrent-cli
# streaming the same torrent from the same seeder through its own HTTP server, in
# one run, rounds alternated, a fresh data/download folder every round.
#
#   bench/peer/run.sh [BUILD_DIR]          (default: build/ of the tree)
#
# Environment: N (rounds, default 7), CLIP_SECONDS (60), CLIP_SIZE (1280x720),
# CLIP_BITRATE (video bit rate asked of the encoder, 4M; the test picture needs
# less, the real size is printed),
# ROUND_TIMEOUT (s per round, 60), KEEP_WORK=1 (keep the work folder and logs).
#
# The whole run happens in a private network namespace that has nothing but a
# loopback interface: webtorrent-cli has no switch to turn its DHT off, and in
# there it cannot reach anything beyond 127.0.0.1.
#
# Needs: ffmpeg, curl, unshare, ip, node, and the client installed beside this
# script: (cd bench/peer && npm install --ignore-scripts --no-audit --no-fund)
#
# Exit status: 0 all rounds ran, 1 a round or the set-up failed.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
N=${N:-7}
CLIP_SECONDS=${CLIP_SECONDS:-60}
CLIP_SIZE=${CLIP_SIZE:-1280x720}
CLIP_BITRATE=${CLIP_BITRATE:-4M}
ROUND_TIMEOUT=${ROUND_TIMEOUT:-60}

seed=$build/bin/tarnview-seed
service=$build/bin/tarnview-service
webtorrent=$here/node_modules/.bin/webtorrent
for f in "$seed" "$service"; do
  if [ ! -x "$f" ]; then
    echo "missing $f; build it: ninja -C $build tarnview-service tarnview-seed" >&2
    exit 1
  fi
done
if [ ! -x "$webtorrent" ]; then
  echo "missing $webtorrent; install it: (cd $here && npm install --ignore-scripts --no-audit --no-fund)" >&2
  exit 1
fi
for tool in ffmpeg curl node unshare ip; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is needed" >&2; exit 1; }
done
case $N in '' | *[!0-9]* | 0) echo "run.sh: N must be a positive number" >&2; exit 1 ;; esac

# Into a network namespace of our own (as root directly, otherwise through a user
# namespace), then bring its loopback up.
if [ -z "${TARNVIEW_PEER_IN_NETNS:-}" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    exec env TARNVIEW_PEER_IN_NETNS=1 unshare -n -- "$0" "$build"
  fi
  exec env TARNVIEW_PEER_IN_NETNS=1 unshare -r -n -- "$0" "$build"
fi
ip link set lo up

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnview-peer.XXXXXX")
seed_pid=
child_pid=
stop() { # pid: TERM, then KILL after 5 s
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; ++i)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop "$child_pid"
  stop "$seed_pid"
  if [ -z "${KEEP_WORK:-}" ]; then rm -rf "$work"; else echo "work folder kept: $work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "run.sh: $*" >&2
  exit 1
}
now_ns() { date +%s%N; }

# wait_line FILE PATTERN PID: waits until a line of FILE matches PATTERN (the
# process must stay alive), prints the line.
wait_line() {
  local file=$1 pattern=$2 pid=$3 i line
  for ((i = 0; i < 1000; ++i)); do
    line=$(grep -m1 -E "$pattern" "$file" 2>/dev/null || true)
    if [ -n "$line" ]; then
      printf '%s\n' "$line"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.01
  done
  return 1
}

echo "making a ${CLIP_SECONDS}s ${CLIP_SIZE} clip at $CLIP_BITRATE..."
clip=$work/clip.mp4
ffmpeg -loglevel error -y -f lavfi -i "testsrc=duration=$CLIP_SECONDS:size=$CLIP_SIZE:rate=25" \
  -c:v libx264 -preset veryfast -b:v "$CLIP_BITRATE" -pix_fmt yuv420p -movflags +faststart "$clip" ||
  fail "ffmpeg could not make the clip"
clip_bytes=$(stat -c %s "$clip")
[ "$clip_bytes" -gt 65536 ] || fail "the clip is smaller than 64 KiB"
head -c 65536 "$clip" >"$work/expected.bin"

mkdir "$work/seed"
"$seed" --port 0 --out "$work/seed" "$clip" >"$work/seed.log" 2>&1 &
seed_pid=$!
seed_line=$(wait_line "$work/seed.log" '^seeding on ' "$seed_pid") || fail "tarnview-seed did not start: $(cat "$work/seed.log")"
seed_addr=${seed_line#seeding on }
seed_port=${seed_addr##*:}
hash=$(sed -n 's/^info-hash //p' "$work/seed.log" | head -n1)
magnet=$(sed -n 's/^magnet //p' "$work/seed.log" | head -n1)
[[ $hash =~ ^[0-9A-Fa-f]{40}$ ]] || fail "no info-hash from tarnview-seed: $(cat "$work/seed.log")"
[ -n "$magnet" ] || fail "no magnet link from tarnview-seed"
# The seeder's own link names it already; add it when it does not.
peer_magnet=$magnet
case $peer_magnet in *"x.pe=127.0.0.1:$seed_port"*) ;; *) peer_magnet="$peer_magnet&x.pe=127.0.0.1:$seed_port" ;; esac
echo "clip $clip_bytes bytes, info-hash $hash, seeder on 127.0.0.1:$seed_port"

ours_req=()   # ms, listing + stream request
ours_list=()  # ms, listing request alone
ours_spawn=() # ms, from starting tarnview-service
peer_spawn=() # ms, from starting webtorrent-cli
peer_boot=()  # ms, webtorrent-cli --version: node and the client's modules loading

# check_first FILE: the bytes served are the clip's first 64 KiB
check_first() {
  cmp -s "$1" "$work/expected.bin"
}

run_ours() {
  local round=$1 dir=$work/ours-$round log=$work/ours-$round.log t_spawn line port base out t_stream code size tt_list tt_stream
  t_spawn=$(now_ns)
  env TARNVIEW_SERVICE_PEERS="127.0.0.1:$seed_port" TARNVIEW_SERVICE_UTP=0 TARNVIEW_SERVICE_DHT=0 \
    TARNVIEW_SERVICE_DHT_BOOTSTRAP=none TARNVIEW_SERVICE_LSD=0 TARNVIEW_SERVICE_UPNP=0 TARNVIEW_SERVICE_NATPMP=0 \
    TARNVIEW_SERVICE_RESERVE_MB=0 \
    TARNVIEW_SERVICE_BT_INTERFACE=127.0.0.1 TARNVIEW_SERVICE_BT_PORT=0 \
    "$service" --listen 127.0.0.1:0 --data "$dir" >"$log" 2>&1 &
  child_pid=$!
  line=$(wait_line "$log" '^tarnview-service listening on ' "$child_pid") || fail "round $round: tarnview-service did not start: $(cat "$log")"
  port=${line##*:}
  base=http://127.0.0.1:$port

  out=$(curl -s --max-time "$ROUND_TIMEOUT" -o "$work/listing-$round.json" -w '%{http_code} %{time_total}' \
    "$base/req_subBT/info_hash/$hash/req_num/1000/req_offset/0") || fail "round $round: listing request failed"
  read -r code tt_list <<<"$out"
  [ "$code" = 200 ] && grep -q '"status":"ok"' "$work/listing-$round.json" && grep -q '"index": 0, ' "$work/listing-$round.json" ||
    fail "round $round: listing answered $code: $(cat "$work/listing-$round.json")"

  t_stream=$(now_ns)
  out=$(curl -s --max-time "$ROUND_TIMEOUT" -H 'Range: bytes=0-65535' -o "$work/ours-$round.bin" \
    -w '%{http_code} %{size_download} %{time_total}' "$base/Nubix_V2/stream/$hash/0") || fail "round $round: stream request failed"
  read -r code size tt_stream <<<"$out"
  [ "$code" = 206 ] && [ "$size" = 65536 ] || fail "round $round: stream answered $code with $size bytes"
  check_first "$work/ours-$round.bin" || fail "round $round: tarnview-service served other bytes than the clip's"

  stop "$child_pid"
  child_pid=
  ours_list+=("$(awk -v a="$tt_list" 'BEGIN { printf "%.1f", a * 1000 }')")
  ours_req+=("$(awk -v a="$tt_list" -v b="$tt_stream" 'BEGIN { printf "%.1f", (a + b) * 1000 }')")
  ours_spawn+=("$(awk -v s="$t_spawn" -v t="$t_stream" -v b="$tt_stream" 'BEGIN { printf "%.1f", (t - s) / 1e6 + b * 1000 }')")
}

run_peer() {
  local round=$1 dir=$work/peer-$round log=$work/peer-$round.log port=$((20000 + round)) t_spawn t_try deadline out code size tt
  mkdir "$dir"
  t_spawn=$(now_ns)
  "$webtorrent" --version >/dev/null 2>&1 || fail "round $round: webtorrent-cli --version failed"
  t_try=$(now_ns)
  peer_boot+=("$(awk -v s="$t_spawn" -v t="$t_try" 'BEGIN { printf "%.1f", (t - s) / 1e6 }')")
  t_spawn=$(now_ns)
  (cd "$dir" && exec "$webtorrent" download "$peer_magnet" --out "$dir" --port "$port" --quiet --keep-seeding) >"$log" 2>&1 &
  child_pid=$!
  deadline=$((t_spawn + ROUND_TIMEOUT * 1000000000))
  while :; do
    kill -0 "$child_pid" 2>/dev/null || fail "round $round: webtorrent-cli ended early: $(cat "$log")"
    t_try=$(now_ns)
    [ "$t_try" -lt "$deadline" ] || fail "round $round: no 64 KiB from webtorrent-cli within ${ROUND_TIMEOUT}s"
    out=$(curl -s --max-time "$ROUND_TIMEOUT" -H 'Range: bytes=0-65535' -o "$work/peer-$round.bin" \
      -w '%{http_code} %{size_download} %{time_total}' "http://127.0.0.1:$port/0" || true)
    read -r code size tt <<<"$out"
    if [ "$code" = 206 ] && [ "$size" = 65536 ]; then break; fi
    [ "$code" = 000 ] || [ -z "$code" ] || fail "round $round: webtorrent-cli answered $code with $size bytes"
    sleep 0.01
  done
  check_first "$work/peer-$round.bin" || fail "round $round: webtorrent-cli served other bytes than the clip's"
  stop "$child_pid"
  child_pid=
  peer_spawn+=("$(awk -v s="$t_spawn" -v t="$t_try" -v b="$tt" 'BEGIN { printf "%.1f", (t - s) / 1e6 + b * 1000 }')")
}

for ((round = 1; round <= N; ++round)); do
  if ((round % 2)); then
    run_ours "$round"
    run_peer "$round"
  else
    run_peer "$round"
    run_ours "$round"
  fi
  printf 'round %d: tarnview-service %s ms (requests; listing %s) %s ms (from start), webtorrent-cli %s ms (from start; --version %s)\n' \
    "$round" "${ours_req[-1]}" "${ours_list[-1]}" "${ours_spawn[-1]}" "${peer_spawn[-1]}" "${peer_boot[-1]}"
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
m_req=$(median "${ours_req[@]}")
m_list=$(median "${ours_list[@]}")
m_spawn=$(median "${ours_spawn[@]}")
m_peer=$(median "${peer_spawn[@]}")
m_boot=$(median "${peer_boot[@]}")
m_peer_net=$(awk -v a="$m_peer" -v b="$m_boot" 'BEGIN { printf "%.1f", a - b }')
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

wt_version=$("$webtorrent" --version 2>/dev/null || echo '?')
echo
echo "first 64 KiB of a bt:// stream from tarnview-seed, median of $N rounds (clip $clip_bytes bytes):"
printf '  tarnview-service, listing + stream request:  %8s ms\n' "$m_req"
printf '    of which the listing (metadata) request:   %8s ms\n' "$m_list"
printf '  tarnview-service, from process start:        %8s ms\n' "$m_spawn"
printf '  webtorrent-cli, from process start:          %8s ms   (version %s)\n' "$m_peer" "$wt_version"
printf '    its start-up alone (--version):            %8s ms\n' "$m_boot"
printf '    so the torrent part about:                 %8s ms\n' "$m_peer_net"
printf '  ratio tarnview requests / webtorrent-cli from start:    %s\n' "$(ratio "$m_req" "$m_peer")"
printf '  ratio tarnview from start / webtorrent-cli from start:  %s\n' "$(ratio "$m_spawn" "$m_peer")"
printf '  ratio tarnview requests / webtorrent-cli torrent part:  %s\n' "$(ratio "$m_req" "$m_peer_net")"
