#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A swarm like the internet, made of network namespaces on this machine, and two streaming
# clients measured against it one at a time in the same run: tarnview-service (its player
# page in the embedded browser) and webtorrent-cli (its HTTP stream in a plain page of the
# same browser). See README.md beside this script.
#
#   bench/swarmnet/run.sh [BUILD_DIR]            (as root; default BUILD_DIR: build/)
#   QUICK=1 bench/swarmnet/run.sh                 (8 peers, 64 MB film, 1 MiB and 4 MiB rows,
#                                                  30 s of play, 1 round: about 5 minutes)
#
# Environment: PEERS (25), FILM_MB (320), ROWS ("256k 1m 4m 16m folder"), ROUNDS (3),
# PLAY_SECONDS (180, the 1 MiB row only; the others play 10 s), CHURN_EVERY (s between
# departures, 20), KEEP_WORK=1 (keep the work folder and every log), ONLY=tarnview|webtorrent,
# BAD=0 (no peer sends bad data).
#
# Exit status: 0 the run finished (the table says how it went), 1 the set-up or a run failed.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
if [ -n "${QUICK:-}" ]; then
  : "${PEERS:=8}" "${FILM_MB:=64}" "${ROWS:=1m 4m}" "${ROUNDS:=1}" "${PLAY_SECONDS:=30}" "${CHURN_EVERY:=8}"
fi
PEERS=${PEERS:-25}
FILM_MB=${FILM_MB:-320}
ROWS=${ROWS:-256k 1m 4m 16m folder}
ROUNDS=${ROUNDS:-3}
PLAY_SECONDS=${PLAY_SECONDS:-180}
CHURN_EVERY=${CHURN_EVERY:-20}

fail() {
  echo "swarmnet: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root (network namespaces, bridges, taps)"
case $PEERS in '' | *[!0-9]*) fail "PEERS must be a number" ;; esac
[ "$PEERS" -ge 6 ] || fail "PEERS must be at least 6"

probe=$build/bench/swarmnet_probe
seed=$build/bin/tarnview-seed
webtorrent=$root/bench/peer/node_modules/.bin/webtorrent
[ -x "$probe" ] && [ -x "$seed" ] && [ -x "$build/bin/tarnview-service" ] ||
  fail "build first: cmake --build $build --target swarmnet_probe"

# The peers' clients and the network tools, from Debian; the comparison client from npm,
# pinned by bench/peer's lock file.
need=()
for pair in vde_switch:vde2 wirefilter:vde2 tc:iproute2 ffmpeg:ffmpeg aria2c:aria2 transmission-cli:transmission-cli \
  qbittorrent-nox:qbittorrent-nox rtorrent:rtorrent ctorrent:ctorrent xvfb-run:xvfb python3:python3 node:nodejs; do
  command -v "${pair%%:*}" >/dev/null || need+=("${pair#*:}")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}..."
  apt-get install -y -qq "${need[@]}" >/dev/null || fail "cannot install ${need[*]}"
fi
if [ ! -x "$webtorrent" ]; then
  (cd "$root/bench/peer" && npm install --ignore-scripts --no-audit --no-fund >/dev/null) || fail "npm install failed"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/swarmnet.XXXXXX")
tag=tsn$$ # every namespace of this run starts with it
hub=$tag-hub
cns=$tag-client
ns_list=()

cleanup() {
  set +e
  [ -n "${churn_pid:-}" ] && kill "$churn_pid" 2>/dev/null && wait "$churn_pid" 2>/dev/null
  [ -n "${rtt_pid:-}" ] && kill "$rtt_pid" 2>/dev/null
  local ns pids
  # Every process in a namespace of ours, then the namespaces (their links go with them).
  for ns in "${ns_list[@]}"; do
    pids=$(ip netns pids "$ns" 2>/dev/null)
    [ -n "$pids" ] && kill -TERM $pids 2>/dev/null
  done
  sleep 1
  for ns in "${ns_list[@]}"; do
    pids=$(ip netns pids "$ns" 2>/dev/null)
    [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  done
  if [ -z "${KEEP_WORK:-}" ]; then rm -rf "$work"; else echo "work folder kept: $work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_ns() { # NS COMMAND...
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}
add_ns() {
  ip netns add "$1"
  ns_list+=("$1")
  in_ns "$1" ip link set lo up
}

# ---------------------------------------------------------------------------- the film
cache=$build/bench/cache
mkdir -p "$cache"
film_name=swarmnet-film-${FILM_MB}mb.mp4
film=$cache/$film_name
if [ ! -f "$film" ]; then
  seconds=$((FILM_MB * 8 * 10 / 62)) # about 6.2 Mbit/s with its sound
  echo "making a ${seconds}s 1080p film (kept in $cache)..."
  ffmpeg -loglevel error -y -threads 6 -f lavfi -i "testsrc2=duration=$seconds:size=1920x1080:rate=30" \
    -f lavfi -i "sine=frequency=440:duration=$seconds" -vf "noise=alls=8:allf=t" -c:v libx264 -preset ultrafast \
    -b:v 6M -maxrate 7M -bufsize 7M -g 60 -pix_fmt yuv420p -c:a aac -b:a 128k -movflags +faststart \
    "$film.part.mp4" && mv "$film.part.mp4" "$film" || fail "ffmpeg could not make the film"
fi
film_bytes=$(stat -c %s "$film")
echo "film: $film_name, $film_bytes bytes"

# ---------------------------------------------------------------------------- the swarm's make-up
# Peer i (1..PEERS): a client, a role (seed, partial: about two thirds of the film, the rest
# fetched from the swarm; bad: sends corrupted pieces, the middle one), an upload cap (log scale from 20 KiB/s
# to 2 MiB/s), a one-way delay (15-100 ms, so round trips of 30-200 ms) with 20 % jitter, and a
# loss rate (0, or 0.3-1 % on every fourth peer). Seeded by a fixed number: every run is alike.
kinds=(tarnview-seed aria2c transmission-cli qbittorrent-nox rtorrent ctorrent)
declare -a kind role cap delay loss
RANDOM=21
for ((i = 1; i <= PEERS; ++i)); do
  kind[i]=${kinds[$(((i - 1) % ${#kinds[@]}))]}
  cap[i]=$(awk -v i="$i" -v n="$PEERS" 'BEGIN { printf "%d", 20 * exp(log(2048 / 20) * (i - 1) / (n - 1)) + 0.5 }')
  delay[i]=$((15 + RANDOM % 86))
  loss[i]=0
  ((i % 4 == 0)) && loss[i]=$(awk -v r=$((RANDOM % 8)) 'BEGIN { printf "%.1f", 0.3 + r / 10 }')
  role[i]=seed
  ((i % 3 == 2)) && role[i]=partial
done
# The peer that makes the torrent is a tarnview-seed seed; the bad one an aria2c of middling
# speed (a slow one is hardly ever asked for anything).
role[1]=seed
bad=$(((PEERS + 1) / 2))
kind[bad]=aria2c
role[bad]=bad
# BAD=0: no bad peer (it seeds honestly), to see the start without the bans it causes.
[ "${BAD:-1}" = 0 ] && role[bad]=seed

# ---------------------------------------------------------------------------- the network
# hub: a bridge (10.77.0.1, where the tracker listens); the client's namespace on it directly;
# each peer through a bridge of its own, a tap, a user-space hub switch and a delaying wire to a
# second tap on the main bridge (this kernel has no netem). Upload caps: tbf on the peer's link.
add_ns "$hub"
in_ns "$hub" ip link add br0 type bridge
in_ns "$hub" ip addr add 10.77.0.1/16 dev br0
in_ns "$hub" ip link set br0 up

add_ns "$cns"
ip link add c0 type veth peer name hc netns "$hub"
ip link set c0 netns "$cns"
in_ns "$cns" ip addr add 10.77.0.10/16 dev c0
in_ns "$cns" ip link set c0 up
in_ns "$hub" ip link set hc master br0
in_ns "$hub" ip link set hc up

peer_ns() { echo "$tag-p$1"; }
peer_ip() { echo "10.77.1.$1"; }
for ((i = 1; i <= PEERS; ++i)); do
  ns=$(peer_ns "$i")
  add_ns "$ns"
  ip link add p0 type veth peer name hp$i netns "$hub"
  ip link set p0 netns "$ns"
  in_ns "$ns" ip addr add "$(peer_ip "$i")/16" dev p0
  in_ns "$ns" ip link set p0 up
  in_ns "$ns" tc qdisc add dev p0 root tbf rate "${cap[i]}kbps" burst 32kb latency 500ms
  in_ns "$hub" ip link add bp$i type bridge
  in_ns "$hub" ip link set bp$i up
  in_ns "$hub" ip link set hp$i master bp$i
  in_ns "$hub" ip link set hp$i up
  in_ns "$hub" ip tuntap add ta$i mode tap
  in_ns "$hub" ip tuntap add tb$i mode tap
  in_ns "$hub" ip link set ta$i master bp$i
  in_ns "$hub" ip link set tb$i master br0
  in_ns "$hub" ip link set ta$i up
  in_ns "$hub" ip link set tb$i up
  sw=$work/vde-$i
  in_ns "$hub" vde_switch --daemon --hub --tap ta$i --sock "$sw" </dev/null >"$work/vde-$i.log" 2>&1
  jitter=$((delay[i] / 5))
  lossflag=()
  [ "${loss[i]}" != 0 ] && lossflag=(-l "${loss[i]}")
  in_ns "$hub" setsid -f sh -c "sleep infinity | wirefilter -v $sw:tap://tb$i -d ${delay[i]}+$jitter ${lossflag[*]}" \
    </dev/null >"$work/wire-$i.log" 2>&1
done

# Round trip from the client to each peer, idle (TCP connect time over the delaying wire).
python_rtt() { # IP: ms of a TCP connect to IP:9 refused (one round trip)
  in_ns "$cns" python3 -c "
import socket, time, sys
best = 1e9
for _ in range(3):
    s = socket.socket(); s.settimeout(3); t = time.time()
    try: s.connect((sys.argv[1], 9))
    except OSError: pass
    best = min(best, (time.time() - t) * 1000); s.close()
print('%.0f' % best)" "$1"
}
sleep 1
declare -a rtt
for ((i = 1; i <= PEERS; ++i)); do rtt[i]=$(python_rtt "$(peer_ip "$i")"); done

# The tracker, in the hub.
in_ns "$hub" python3 "$here/tracker.py" 10.77.0.1 6969 "$work/tracker.log" </dev/null >"$work/tracker.out" 2>&1 &
tracker=http://10.77.0.1:6969/announce

# ---------------------------------------------------------------------------- the peers
torrent=
hash=
index=0
name=

# A copy of the content for peer i: seeds link to the film, a partial peer gets two thirds of it
# (16 MiB blocks, so whole pieces of every size; its copy is sparse), the bad peer every piece
# spoiled (64 bytes turned over every 256 KiB).
place_content() { # i row_dir
  local i=$1 dir
  dir=$2/peer-$i
  rm -rf "$dir"
  mkdir -p "$dir"
  if [ -d "$content" ]; then
    cp -al "$content" "$dir/"
  else
    ln "$content" "$dir/$name"
  fi
  local target=$dir/$name
  [ -d "$content" ] && target=$dir/$name/$film_name
  case ${role[i]} in
    partial)
      rm -f "$target"
      python3 - "$film" "$target" "$i" <<'EOF'
import sys
src, dst, i = sys.argv[1], sys.argv[2], int(sys.argv[3])
block = 16 << 20
with open(src, 'rb') as a, open(dst, 'wb') as b:
    n = 0
    while True:
        data = a.read(block)
        if not data:
            break
        if (n + i) % 3 != 0:
            b.seek(n * block); b.write(data)
        n += 1
    b.truncate(a.tell())
EOF
      ;;
    bad)
      rm -f "$target"
      python3 - "$film" "$target" <<'EOF'
import sys
with open(sys.argv[1], 'rb') as a, open(sys.argv[2], 'wb') as b:
    while True:
        data = bytearray(a.read(256 << 10))
        if not data:
            break
        for k in range(64, min(128, len(data))):
            data[k] ^= 0xFF
        b.write(data)
EOF
      ;;
  esac
}

start_peer() { # i: starts peer i's client in its namespace, records its pid
  local i=$1 ns ip dir log k
  k=${kind[i]}
  ns=$(peer_ns "$i")
  ip=$(peer_ip "$i")
  dir=$row_dir/peer-$i
  log=$row_dir/peer-$i.log
  case $k in
    tarnview-seed)
      in_ns "$ns" "$seed" --ip "$ip" --port 6881 --v1 --piece-kib "$piece_kib" --out "$dir" "$dir/$name" \
        </dev/null >>"$log" 2>&1 &
      ;;
    aria2c)
      local verify=false
      [ "${role[i]}" = partial ] && verify=true
      in_ns "$ns" aria2c --enable-dht=false --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false \
        --disable-ipv6=true --listen-port=6881 --seed-ratio=0.0 --bt-seed-unverified=$([ $verify = true ] && echo false || echo true) \
        --check-integrity=$verify --summary-interval=0 --console-log-level=warn --bt-tracker-interval=30 \
        --file-allocation=none -d "$dir" "$row_dir/film.torrent" </dev/null >>"$log" 2>&1 &
      ;;
    transmission-cli)
      rm -rf "$dir/.trx"
      mkdir -p "$dir/.trx"
      printf '{"dht-enabled": false, "lpd-enabled": false, "pex-enabled": false, "utp-enabled": true,
 "port-forwarding-enabled": false, "rpc-enabled": false, "bind-address-ipv4": "%s", "peer-port": 6881,
 "ratio-limit-enabled": false}\n' "$ip" >"$dir/.trx/settings.json"
      in_ns "$ns" stdbuf -o0 transmission-cli -g "$dir/.trx" -w "$dir" -p 6881 -et -U "$row_dir/film.torrent" \
        </dev/null >>"$log" 2>&1 &
      ;;
    qbittorrent-nox)
      rm -rf "$dir/.qbt"
      mkdir -p "$dir/.qbt/qBittorrent/config"
      cat >"$dir/.qbt/qBittorrent/config/qBittorrent.conf" <<EOF
[LegalNotice]
Accepted=true

[BitTorrent]
Session\DHTEnabled=false
Session\LSDEnabled=false
Session\PeXEnabled=false
Session\Port=6881
Session\InterfaceAddress=$ip
Session\QueueingSystemEnabled=false
Session\GlobalMaxRatio=-1
Session\DefaultSavePath=$dir

[Preferences]
Connection\UPnP=false
WebUI\Address=127.0.0.1
WebUI\Port=8080
WebUI\LocalHostAuth=false
EOF
      local skip=--skip-hash-check
      [ "${role[i]}" = partial ] && skip=
      in_ns "$ns" qbittorrent-nox --profile="$dir/.qbt" --save-path="$dir" $skip "$row_dir/film.torrent" \
        </dev/null >>"$log" 2>&1 &
      ;;
    rtorrent)
      rm -rf "$dir/.rt"
      mkdir -p "$dir/.rt"
      in_ns "$ns" env TERM=dumb rtorrent -n -o system.daemon.set=true -b "$ip" -p 6881-6881 -d "$dir" -s "$dir/.rt" \
        -o dht.mode.set=disable -o protocol.pex.set=no -o trackers.use_udp.set=no -o network.port_random.set=no \
        "$row_dir/film.torrent" </dev/null >>"$log" 2>&1 &
      ;;
    ctorrent)
      local save=$dir/$name
      in_ns "$ns" ctorrent -i "$ip" -p 6881 -e 100 -s "$save" -b "$dir/.ct.bf" "$row_dir/film.torrent" \
        </dev/null >>"$log" 2>&1 &
      ;;
  esac
}

# Every process in peer i's namespace: its client and whatever that started.
stop_peer() { # i [SIG]
  local ns p t
  ns=$(peer_ns "$1")
  p=$(ip netns pids "$ns")
  [ -n "$p" ] || return 0
  kill "-${2:-TERM}" $p 2>/dev/null || true
  for ((t = 0; t < 50; ++t)); do
    [ -n "$(ip netns pids "$ns")" ] || return 0
    sleep 0.1
  done
  p=$(ip netns pids "$ns")
  [ -z "$p" ] || kill -KILL $p 2>/dev/null || true
}
peer_up() { [ -n "$(ip netns pids "$(peer_ns "$1")")" ]; }

# Waits until peer i accepts connections (its client has checked its copy and listens).
wait_peer() { # i
  local i=$1 t
  for ((t = 0; t < 600; ++t)); do
    if in_ns "$cns" python3 -c "
import socket,sys
s=socket.socket(); s.settimeout(1)
sys.exit(0 if s.connect_ex((sys.argv[1], 6881)) == 0 else 1)" "$(peer_ip "$i")" 2>/dev/null; then
      return 0
    fi
    peer_up "$i" || return 1
    sleep 0.5
  done
  return 1
}

# Churn while a client plays: every CHURN_EVERY s one peer (never the first) goes at once and
# comes back on its address 4-12 s later.
churn() {
  RANDOM=$$
  while :; do
    sleep "$CHURN_EVERY"
    local i=$((2 + RANDOM % (PEERS - 1)))
    peer_up "$i" || continue
    stop_peer "$i" KILL
    echo "$(date +%s.%N) peer $i (${kind[i]}) away" >>"$row_dir/churn.log"
    sleep $((4 + RANDOM % 9))
    start_peer "$i"
    echo "$(date +%s.%N) peer $i back" >>"$row_dir/churn.log"
  done
}

# The magnet link and peer list both clients get: the info-hash, the name, the tracker and
# every peer's address.
peer_list() {
  local i out=
  for ((i = 1; i <= PEERS; ++i)); do out+="${out:+,}$(peer_ip "$i"):6881"; done
  echo "$out"
}
magnet() {
  local i out="magnet:?xt=urn:btih:$hash&dn=$(python3 -c 'import sys,urllib.parse;print(urllib.parse.quote(sys.argv[1]))' "$name")&tr=$(python3 -c 'import sys,urllib.parse;print(urllib.parse.quote(sys.argv[1],safe=""))' "$tracker")"
  for ((i = 1; i <= PEERS; ++i)); do out+="&x.pe=$(peer_ip "$i"):6881"; done
  echo "$out"
}

results=$work/results.jsonl
: >"$results"

run_client() { # client row round
  local client=$1 row=$2 round=$3 play=10 out
  [ "$row" = 1m ] && play=$PLAY_SECONDS
  # Each client meets the same swarm: partial peers start again from their two thirds, and
  # transmission-cli (which refuses an address that once finished the torrent) afresh.
  local i
  for ((i = 1; i <= PEERS; ++i)); do
    if [ "${role[i]}" = partial ] || [ "${kind[i]}" = transmission-cli ]; then
      stop_peer "$i"
      place_content "$i" "$row_dir"
      start_peer "$i"
    fi
  done
  for ((i = 1; i <= PEERS; ++i)); do wait_peer "$i" || echo "  peer $i (${kind[i]}) is not up: $(tail -c 300 "$row_dir/peer-$i.log")"; done
  : >"$row_dir/churn.log"
  churn &
  churn_pid=$!
  echo "  $row round $round: $client..."
  # Round trips while the client runs (they grow when the machine is busy).
  (sleep 20 && for ((i = 1; i <= PEERS; ++i)); do echo "$i $(python_rtt "$(peer_ip "$i")")"; done >>"$work/rtt-loaded.txt") &
  rtt_pid=$!
  # Bounded: every step of the probe has its own deadline; this is the last resort.
  out=$(in_ns "$cns" timeout -k 10 900 xvfb-run -a -s "-screen 0 1280x800x24 -noreset" "$probe" --client "$client" --hash "$hash" \
    --file "$film" --index "$index" --peers "$(peer_list)" --tracker "$tracker" --magnet "$(magnet)" --link c0 \
    --webtorrent "$webtorrent" --play-seconds "$play" --bt-ip 10.77.0.10 \
    --log "$work/$client-$row-$round.log" 2>"$work/$client-$row-$round.probe.err" | tail -n1) || true
  kill "$churn_pid" 2>/dev/null || true
  wait "$churn_pid" 2>/dev/null || true
  churn_pid=
  wait "$rtt_pid" 2>/dev/null || true
  rtt_pid=
  # Peers that the churn left away come back before the next run.
  for ((i = 2; i <= PEERS; ++i)); do peer_up "$i" || start_peer "$i"; done
  [ -n "$out" ] || out="{\"client\":\"$client\",\"error\":\"the probe said nothing\"}"
  echo "    $out"
  echo "{\"row\":\"$row\",\"round\":$round,$(echo "$out" | sed 's/^{//')" >>"$results"
}

for row in $ROWS; do
  case $row in
    256k) piece_kib=256 ;;
    1m) piece_kib=1024 ;;
    4m) piece_kib=4096 ;;
    16m) piece_kib=16384 ;;
    folder) piece_kib=1024 ;;
    *) fail "unknown row $row" ;;
  esac
  row_dir=$work/$row
  mkdir -p "$row_dir"
  if [ "$row" = folder ]; then
    # A season-like folder: the film among other videos, a picture and a text.
    content=$work/Season
    name=Season
    if [ ! -d "$content" ]; then
      mkdir -p "$content/Extras"
      ln "$film" "$content/$film_name"
      head -c 3000000 "$film" >"$content/Extras/trailer.mp4"
      head -c 120000 /dev/urandom >"$content/poster.jpg"
      printf 'notes\n' >"$content/readme.txt"
    fi
  else
    content=$film
    name=$film_name
  fi
  echo "row $row: $PEERS peers, pieces of $piece_kib KiB"
  # Peer 1 (tarnview-seed) makes the torrent; the tracker is added outside its info part,
  # so the info-hash stays.
  place_content 1 "$row_dir"
  start_peer 1
  for ((t = 0; t < 600; ++t)); do
    grep -q '^seeding on ' "$row_dir/peer-1.log" 2>/dev/null && break
    peer_up 1 || fail "tarnview-seed did not start: $(cat "$row_dir/peer-1.log")"
    sleep 0.2
  done
  made=$(sed -n 's/^torrent //p' "$row_dir/peer-1.log" | head -n1)
  hash=$(sed -n 's/^info-hash //p' "$row_dir/peer-1.log" | head -n1)
  [ -f "$made" ] || fail "no torrent from tarnview-seed"
  read -r index <<<"$(python3 "$here/torrentfile.py" "$made" "$tracker" "$row_dir/film.torrent" "$film_name")"
  for ((i = 2; i <= PEERS; ++i)); do
    place_content "$i" "$row_dir"
    start_peer "$i"
  done
  for ((round = 1; round <= ROUNDS; ++round)); do
    if ((round % 2)); then order=(tarnview webtorrent); else order=(webtorrent tarnview); fi
    for client in "${order[@]}"; do
      [ -z "${ONLY:-}" ] || [ "$ONLY" = "$client" ] || continue
      run_client "$client" "$row" "$round"
    done
  done
  for ((i = 1; i <= PEERS; ++i)); do stop_peer "$i"; done
  # The peers' copies go even with KEEP_WORK (gigabytes, and nothing to read); their logs stay.
  rm -rf "${row_dir:?}"/peer-*/
done

# ---------------------------------------------------------------------------- the table
# The floor of the 1 MiB row: the fastest seed alone, at its cap and round trip: connect,
# handshake, metadata (request and answer) and the first piece (request and answer).
best=0
for ((i = 1; i <= PEERS; ++i)); do
  if [ "${role[i]}" = seed ] && { [ "$best" -eq 0 ] || [ "${cap[i]}" -gt "${cap[best]}" ]; }; then best=$i; fi
done
meta_bytes=$(python3 "$here/torrentfile.py" --info-size "$work/1m/film.torrent" 2>/dev/null || echo 0)
# Its round trip from the settings: twice the one-way delay of its wire.
best_rtt=$((2 * delay[best]))
floor=$(awk -v r="$best_rtt" -v c="${cap[best]}" -v m="$meta_bytes" 'BEGIN { printf "%.0f", 4 * r + (m + 1048576) / (c * 1024) * 1000 }')
loaded=
if [ -s "$work/rtt-loaded.txt" ]; then
  all_loaded=$(awk '{ print $2 }' "$work/rtt-loaded.txt" | sort -n)
  best_loaded=$(awk -v b="$best" '$1 == b { print $2 }' "$work/rtt-loaded.txt" | sort -n)
  pick() { awk -v q="$1" '{ v[NR] = $1 } END { i = int((NR - 1) * q) + 1; print v[i] }'; }
  loaded="$(pick 0 <<<"$all_loaded")-$(pick 1 <<<"$all_loaded") ms (median $(pick 0.5 <<<"$all_loaded")), the fastest seed's median $(pick 0.5 <<<"$best_loaded") ms"
fi

{
  echo "conditions: $PEERS peers (${kinds[*]}), $(printf '%s\n' "${role[@]:1}" | sort | uniq -c | awk '{ printf "%s%d %s", (NR > 1 ? ", " : ""), $1, $2 }');"
  echo "  caps 20 KiB/s-2 MiB/s (tbf), round trips $(printf '%s\n' "${rtt[@]:1}" | sort -n | head -n1)-$(printf '%s\n' "${rtt[@]:1}" | sort -n | tail -n1) ms measured idle${loaded:+, $loaded while a client ran},"
  echo "  loss 0-1 % on every fourth peer, a departure every ${CHURN_EVERY}s (back 4-12 s later);"
  echo "  film $film_bytes bytes; $ROUNDS round(s); ${PLAY_SECONDS}s of play in the 1 MiB row; the bad peer: $([ "${role[bad]}" = bad ] && peer_ip "$bad" || echo none)"
  echo "  floor of the 1 MiB row: peer $best (${kind[best]}, ${cap[best]} KiB/s, round trip $best_rtt ms set, ${rtt[best]} ms measured idle):" \
    "4 round trips + (metadata $meta_bytes B + 1 MiB) at its cap = $floor ms"
  for ((i = 1; i <= PEERS; ++i)); do
    printf '  peer %2d %-16s %-7s %5d KiB/s rtt %4s ms set, %4s ms idle, loss %s %%\n' "$i" "${kind[i]}" "${role[i]}" "${cap[i]}" "$((2 * delay[i]))" "${rtt[i]}" "${loss[i]}"
  done
} >"$work/conditions.txt"
cat "$work/conditions.txt"
python3 "$here/table.py" "$results" "$floor"
if [ -n "${RESULTS_COPY:-}" ]; then
  cp "$results" "$RESULTS_COPY.jsonl"
  cp "$work/conditions.txt" "$RESULTS_COPY.conditions"
  mkdir -p "$RESULTS_COPY.logs" && cp "$work"/tarnview-*.log "$work"/webtorrent-*.log "$work"/tracker.log "$RESULTS_COPY.logs/" 2>/dev/null || true
fi
