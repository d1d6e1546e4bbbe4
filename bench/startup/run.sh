#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Start-up and idle benchmark of tarnview against a bare WebEngine view that
# loads the same start page (bench_bareview), both against one running
# bundled service, in one private X server.
#
#   bench/startup/run.sh [BUILD_DIR]        (default: build/ of the tree)
#
# Environment: N (rounds, default 7), IDLE_SECONDS (10), SETTLE_SECONDS
# (wait after ready before the idle sample, 3), RESTART_TIMEOUT (s, 10),
# KEEP_WORK=1 (keep the temporary folder with all logs).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
N=${N:-7}
IDLE_SECONDS=${IDLE_SECONDS:-10}
SETTLE_SECONDS=${SETTLE_SECONDS:-3}
RESTART_TIMEOUT=${RESTART_TIMEOUT:-10}

# Always our own X server without a window manager: top-level windows stay
# children of the root, which is where bench_launch watches for titles.
if [ -z "${TARNVIEW_BENCH_IN_XVFB:-}" ]; then
  exec env TARNVIEW_BENCH_IN_XVFB=1 xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$build"
fi

tarnview=$build/bin/tarnview
service=$build/bin/tarnview-service
stages=$build/bin/bench_startup_stages
bareview=$build/bench/bench_bareview
launch=$build/bench/bench_launch
for f in "$tarnview" "$service" "$stages" "$bareview" "$launch"; do
  if [ ! -x "$f" ]; then
    echo "missing $f; build it: ninja -C $build tarnview tarnview-service bench_startup_stages bench_bareview bench_launch" >&2
    exit 1
  fi
done
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnview-startup.XXXXXX")
service_pid=
keepers=()
cleanup() {
  local p
  for p in "${keepers[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${keepers[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "$service_pid" ]; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  if [ -z "${KEEP_WORK:-}" ]; then rm -rf "$work"; else echo "work folder kept: $work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "run.sh: $*" >&2
  exit 1
}

# --- the service, on a free loopback port --------------------------------------
mkdir -p "$work/service"
"$service" --listen 127.0.0.1:0 --data "$work/service" >"$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 100); do
  grep -q 'listening on' "$work/service.log" && break
  sleep 0.05
done
host=$(sed -n 's/.*listening on \([0-9.:]*\).*/\1/p' "$work/service.log" | head -n1)
[ -n "$host" ] || fail "the service did not start: $(cat "$work/service.log")"

# --- private folders --------------------------------------------------------------
# A program folder with the settings file and an empty history database, so
# that no first-start question is open while the program idles.
template=$work/template
mkdir -p "$template"
cp "$build/bin/Setting.ini" "$template/"
if command -v sqlite3 >/dev/null; then
  sqlite3 "$template/Database.TN" \
    "CREATE TABLE logs (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, url TEXT, timer DATE);
     CREATE INDEX logs_url ON logs(url);"
fi

new_profile() { # folder: a fresh home, settings, data, cache and runtime folder
  mkdir -p "$1"/{home,config,data,cache,runtime}
  chmod 700 "$1/runtime"
  cp "$template"/* "$1/home/"
}

profile_env() { # folder: the environment that points everything into folder, in $penv
  penv=(HOME="$1" TARNVIEW_HOME="$1/home" TARNVIEW_SERVICE="$host" TARNVIEW_SERVICE_DATA="$work/service"
    XDG_CONFIG_HOME="$1/config" XDG_DATA_HOME="$1/data" XDG_CACHE_HOME="$1/cache" XDG_RUNTIME_DIR="$1/runtime"
    TARNVIEW_SERVICE_DHT=0 TARNVIEW_SERVICE_DHT_BOOTSTRAP=none TARNVIEW_SERVICE_LSD=0 TARNVIEW_SERVICE_UPNP=0
    TARNVIEW_SERVICE_NATPMP=0 TARNVIEW_SERVICE_BT_INTERFACE=127.0.0.1 TARNVIEW_SERVICE_BT_PORT=0)
}

# One launch, ended the way a user ends it (window closed, or SIGTERM for the
# bare view), so that the profile keeps the player code for the next start.
# Prints the milliseconds to ready, or "-" when not ready within the time-out.
launch_once() { # which folder log timeout_s
  local which=$1 d=$2 log=$3 timeout_ms=$(($4 * 1000)) out penv
  profile_env "$d"
  case $which in
    tarnview) out=$(env "${penv[@]}" "$launch" --graceful --title "Tarnview V2.3" --timeout "$timeout_ms" \
      --log "$log" -- "$tarnview") || true ;;
    stages) out=$(env "${penv[@]}" "$launch" --line ready --timeout "$timeout_ms" --log "$log" -- "$stages") || true ;;
    bareview) out=$(env "${penv[@]}" "$launch" --graceful --line DOZUZE --timeout "$timeout_ms" \
      --log "$log" -- "$bareview") || true ;;
  esac
  case $out in
    ready*) awk '{ print $2 }' <<<"$out" ;;
    timeout*) echo - ;;
    *) fail "$which ended before it was ready ($out); log: $log"$'\n'"$(tail -n 20 "$log")" ;;
  esac
}

median() { # values (a "-" makes no median)
  printf '%s\n' "$@" | awk '$1 == "-" { bad = 1 } { v[NR] = $1 }
    END { if (bad || NR == 0) { printf "-"; exit }
          for (i = 2; i <= NR; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
          if (NR % 2) printf "%.0f", v[(NR + 1) / 2]; else printf "%.0f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) printf "-"; else printf "%.2f", a / b }'; }

# --- start-up ---------------------------------------------------------------------
# Each round and program: a first start on a fresh profile, then a restart on
# the profile it left (the player code is stored there now). A restart that is
# not ready within RESTART_TIMEOUT is not tried again in later rounds.
tv_first=() tv_restart=() bv_first=() bv_restart=()
tv_restart_done=
echo "service on $host; $N rounds: first start on a fresh profile, then a restart on it"
for i in $(seq "$N"); do
  order="tarnview bareview"
  if [ $((i % 2)) -eq 0 ]; then order="bareview tarnview"; fi
  for which in $order; do
    d=$work/$which-$i
    new_profile "$d"
    a=$(launch_once "$which" "$d" "$work/$which-$i-first.log" 30)
    if [ "$which" = tarnview ]; then
      tv_first+=("$a")
      if [ -z "$tv_restart_done" ]; then
        b=$(launch_once tarnview "$d" "$work/tarnview-$i-restart.log" "$RESTART_TIMEOUT")
        tv_restart+=("$b")
        if [ "$b" = - ]; then tv_restart_done=1; fi
      fi
    else
      bv_first+=("$a")
      bv_restart+=("$(launch_once bareview "$d" "$work/bareview-$i-restart.log" "$RESTART_TIMEOUT")")
    fi
    rm -rf "$d"
  done
  echo "round $i: tarnview ${tv_first[-1]} / ${tv_restart[-1]:-} ms, bare view ${bv_first[-1]} / ${bv_restart[-1]} ms"
done

# Where the time goes: the program's start sequence with time stamps, on a
# fresh profile, and on the profile a first start of tarnview left.
for i in $(seq "$N"); do
  d=$work/stages-$i
  new_profile "$d"
  launch_once stages "$d" "$work/stages-$i-first.log" 30 >/dev/null
  rm -rf "$d"
  new_profile "$d"
  launch_once tarnview "$d" "$work/stages-$i-setup.log" 30 >/dev/null
  launch_once stages "$d" "$work/stages-$i-restart.log" "$RESTART_TIMEOUT" >/dev/null
  rm -rf "$d"
done

# event -> median ms since launch, over logs with lines "<ms> <event>"; the
# first time an event appears in a log counts
breakdown() {
  awk '/^ *[0-9]+\.[0-9] [a-z]/ && !/ load tick / && !/ loading changed / {
         t = $1; $1 = ""; sub(/^ /, ""); sub(/ \(.*\)$/, "")
         if (!((FILENAME, $0) in seen)) { seen[FILENAME, $0] = 1; print $0 "\t" t } }' "$@" |
    sort -t "$(printf '\t')" -k1,1 -k2,2g |
    awk -F '\t' '{ v[$1, ++n[$1]] = $2 }
      END { for (e in n) { k = n[e]; m = (k % 2) ? v[e, (k + 1) / 2] : (v[e, k / 2] + v[e, k / 2 + 1]) / 2
                           printf "%s\t%.0f\n", e, m } }'
}
for start in first restart; do
  breakdown "$work"/stages-*-$start.log >"$work/stages-$start.median"
  breakdown "$work"/bareview-*-$start.log >"$work/bareview-$start.median"
done

# --- idle -------------------------------------------------------------------------
# One tarnview and one bare view, both ready and left alone on the start page.
keep() { # name which: starts a kept program in the background
  local name=$1 which=$2 d=$work/$1 out=$work/$1.out penv
  new_profile "$d"
  profile_env "$d"
  # env executes bench_launch in place, so $! is the launcher itself.
  if [ "$which" = tarnview ]; then
    env "${penv[@]}" "$launch" --keep --title "Tarnview V2.3" --timeout 30000 --log "$work/$name.log" \
      -- "$tarnview" >"$out" 2>&1 &
  else
    env "${penv[@]}" "$launch" --keep --line DOZUZE --timeout 30000 --log "$work/$name.log" \
      -- "$bareview" --stay >"$out" 2>&1 &
  fi
  keepers+=($!)
}
wait_ready() { # name: prints the pid of the kept program
  local out=$work/$1.out
  for _ in $(seq 600); do
    if grep -q '^ready' "$out" 2>/dev/null; then awk '/^ready/ { print $3 }' "$out"; return; fi
    if grep -q -E '^(timeout|exited)' "$out" 2>/dev/null; then break; fi
    sleep 0.05
  done
  fail "$1 did not get ready: $(cat "$out"); $(tail -n 20 "$work/$1.log")"
}

keep idle-tarnview tarnview
keep idle-bareview bareview
tv_pid=$(wait_ready idle-tarnview)
bv_pid=$(wait_ready idle-bareview)

tree() { # pid: the process and all its descendants
  local root=$1 f line pid fields
  local -A kids=()
  for f in /proc/[0-9]*/stat; do
    { read -r line <"$f"; } 2>/dev/null || continue
    pid=${f#/proc/}
    pid=${pid%/stat}
    # The command name may hold spaces: fields count from its closing ')'.
    read -r -a fields <<<"${line##*) }"
    kids[${fields[1]}]+=" $pid"
  done
  local todo=("$root") out=()
  while [ ${#todo[@]} -gt 0 ]; do
    pid=${todo[0]}
    todo=("${todo[@]:1}")
    out+=("$pid")
    for f in ${kids[$pid]:-}; do todo+=("$f"); done
  done
  echo "${out[@]}"
}

# sample pid file: one line per process of the tree: pid, utime+stime ticks,
# run time of all its threads in ns (scheduler), main-thread context switches
sample() {
  local file=$2 p line fields ns t sw
  : >"$file"
  for p in $(tree "$1"); do
    { read -r line <"/proc/$p/stat"; } 2>/dev/null || continue
    # After the ')' field 3 (state) comes first: utime (14) and stime (15) are 11 and 12.
    read -r -a fields <<<"${line##*) }"
    ns=0
    for t in /proc/"$p"/task/*/schedstat; do
      { read -r t _ <"$t"; } 2>/dev/null && ns=$((ns + t))
    done
    sw=$(awk '/^(non)?voluntary_ctxt_switches/ { s += $2 } END { print s + 0 }' "/proc/$p/status" 2>/dev/null || echo 0)
    echo "$p $((fields[11] + fields[12])) $ns $sw" >>"$file"
  done
}

# cpu before after root seconds: "ticks% ns% wakeups/s processes"; a process
# that started within the window counts whole, one that ended is lost
cpu() {
  awk -v hz="$(getconf CLK_TCK)" -v secs="$4" -v root="$3" '
    FNR == NR { t[$1] = $2; n[$1] = $3; w[$1] = $4; next }
    { dt += $2 - ($1 in t ? t[$1] : 0); dn += $3 - ($1 in n ? n[$1] : 0); procs++
      if ($1 == root) dw = $4 - ($1 in w ? w[$1] : 0) }
    END { printf "%.2f %.2f %.1f %d", 100 * dt / hz / secs, 100 * dn / 1e9 / secs, dw / secs, procs }' "$1" "$2"
}

memory() { # pid: "rss_MB pss_MB" summed over the tree
  local p rss=0 pss=0 v
  for p in $(tree "$1"); do
    v=$(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status" 2>/dev/null) && rss=$((rss + ${v:-0}))
    v=$(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null) && pss=$((pss + ${v:-0}))
  done
  awk -v r="$rss" -v p="$pss" 'BEGIN { printf "%.0f %.0f", r / 1024, p / 1024 }'
}

echo "both ready; idle for ${SETTLE_SECONDS} s, then measuring for ${IDLE_SECONDS} s"
sleep "$SETTLE_SECONDS"
sample "$tv_pid" "$work/tv-a"
sample "$bv_pid" "$work/bv-a"
sleep "$IDLE_SECONDS"
sample "$tv_pid" "$work/tv-b"
sample "$bv_pid" "$work/bv-b"
read -r tv_cpu tv_ns tv_wake tv_procs <<<"$(cpu "$work/tv-a" "$work/tv-b" "$tv_pid" "$IDLE_SECONDS")"
read -r bv_cpu bv_ns bv_wake bv_procs <<<"$(cpu "$work/bv-a" "$work/bv-b" "$bv_pid" "$IDLE_SECONDS")"
read -r tv_rss tv_pss <<<"$(memory "$tv_pid")"
read -r bv_rss bv_pss <<<"$(memory "$bv_pid")"

# --- report ----------------------------------------------------------------------
m_tf=$(median "${tv_first[@]}") m_bf=$(median "${bv_first[@]}")
m_tr=$(median "${tv_restart[@]}") m_br=$(median "${bv_restart[@]}")
r_f=$(ratio "$m_tf" "$m_bf") r_r=$(ratio "$m_tr" "$m_br")
verdict() { awk -v v="$1" -v g="$2" 'BEGIN { print (v != "-" && v <= g ? "met" : "missed") }'; }
times_shown() { if [ "$1" = - ]; then echo n/a; else echo "$1x"; fi; }
shown() { # value: "-" becomes "not ready in RESTART_TIMEOUT s"
  if [ "$1" = - ]; then echo "not ready in ${RESTART_TIMEOUT} s"; else echo "$1"; fi
}

cat <<EOF

| Measure | tarnview | bare view | tarnview / bare | Goal |
|---|---:|---:|---:|---|
| first start to ready, fresh profile, median of $N (ms) | $m_tf | $m_bf | $(times_shown "$r_f") | <= 1.1x: $(verdict "$r_f" 1.1) |
| restart to ready, player code stored in the profile, median (ms) | $(shown "$m_tr") | $(shown "$m_br") | $(times_shown "$r_r") | <= 1.1x: $(verdict "$r_r" 1.1) |
| idle CPU over ${IDLE_SECONDS} s, utime+stime of the tree (% of one core) | $tv_cpu | $bv_cpu | | < 0.5 %: $(verdict "$tv_cpu" 0.499) |
| idle CPU over ${IDLE_SECONDS} s, scheduler run time of the tree (% of one core) | $tv_ns | $bv_ns | | |
| main-thread wake-ups per second, idle | $tv_wake | $bv_wake | | <= 1: $(verdict "$tv_wake" 1) |
| resident memory, RSS summed over the tree (MB) | $tv_rss | $bv_rss | $(times_shown "$(ratio "$tv_rss" "$bv_rss")") | |
| proportional memory, PSS summed over the tree (MB) | $tv_pss | $bv_pss | $(times_shown "$(ratio "$tv_pss" "$bv_pss")") | |
| processes in the tree | $tv_procs | $bv_procs | | |

Start-up samples (ms); "-" is not ready within ${RESTART_TIMEOUT} s:
- tarnview first start: ${tv_first[*]}; restart: ${tv_restart[*]}
- bare view first start: ${bv_first[*]}; restart: ${bv_restart[*]}

Where the time goes, median ms since launch over $N runs of each (tarnview's own
start sequence run by bench_startup_stages, on a fresh profile and on the
profile a first start of tarnview left; the bare view's marks from the rounds above):

| Step | tarnview first start | bare view first start | tarnview restart | bare view restart |
|---|---:|---:|---:|---:|
EOF
# Steps in the order of tarnview's first-start times; a step one side lacks shows "".
tab=$(printf '\t')
sorted() { sort -t "$tab" -k1,1 "$work/$1.median"; }
join -t "$tab" -a 1 -a 2 -e '' -o 0,1.2,2.2 <(sorted stages-first) <(sorted bareview-first) >"$work/first.joined"
join -t "$tab" -a 1 -a 2 -e '' -o 0,1.2,2.2 <(sorted stages-restart) <(sorted bareview-restart) >"$work/restart.joined"
join -t "$tab" -a 1 -a 2 -e '' -o 0,1.2,1.3,2.2,2.3 "$work/first.joined" "$work/restart.joined" |
  awk -F "$tab" '{ key = $2 != "" ? $2 : $3 != "" ? $3 : $4 != "" ? $4 : $5
                   printf "%s\t| %s | %s | %s | %s | %s |\n", key, $1, $2, $3, $4, $5 }' |
  sort -t "$tab" -k1,1g | cut -f2-
