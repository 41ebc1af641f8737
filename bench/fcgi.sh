#!/usr/bin/env bash
# Control endpoint benchmark: the service's endpoint (bench/fcgi_endpoint) and
# a minimal FastCGI responder (bench/fcgi_minimal) behind one nginx, both
# published with the shipped snippet tools/nginx/notifier.conf. wrk sends the
# read-only request {"t":54} with one thread over one connection to each in
# turn; the median requests per second of each and their ratio are printed.
# Then the read-only pages GET /notifier/metrics and /notifier/status.json,
# the status document reading a journal of 1,000,000 deliveries (the one of
# bench/journal_query.py, made once an hour in BUILD_BENCH_FOLDER/../journal-bench
# and only read here): their median and 99th percentile latency through nginx
# beside the goal of 5 ms at the 99th percentile, and the ratio. Then the
# control request over 4 connections at once (the endpoint's handlers answer
# in parallel), and GET /notifier/metrics again while 100 connections stay
# open that never finish their request (bench/fcgi_stall.py reopens each one
# the endpoint drops): its p99 beside the same goal.
#   bench/fcgi.sh BUILD_BENCH_FOLDER     (scripts/bench.sh fcgi builds and runs it)
# BENCH_RUNS (default 3) runs of BENCH_SECONDS (default 5) seconds each per
# case; the latencies reported are the medians over the runs.
set -euo pipefail
bin=${1:?usage: bench/fcgi.sh BUILD_BENCH_FOLDER}
cd "$(dirname "$0")/.."
runs=${BENCH_RUNS:-3}
seconds=${BENCH_SECONDS:-5}
goal_ms=5

# The journal first: making it takes a while and must not overlap a measurement.
journal=$(/usr/bin/python3 -c 'import sys; sys.path.insert(0, "bench"); import journal_query
print(journal_query.journal(sys.argv[1], 1000000))' "$bin/.." | tee /dev/stderr | tail -n 1)
db="$journal/journal.db"
[ -f "$db" ] || { echo "no benchmark journal at $db" >&2; exit 1; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/tervana-fcgi-bench-XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]+"${pids[@]}"}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]+"${pids[@]}"}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf -- "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
endpoint_port=$(free_port)
minimal_port=$(free_port)
web_port=$(free_port)

"$bin/fcgi_endpoint" "127.0.0.1:$endpoint_port" "$db" >"$dir/endpoint.log" 2>&1 &
pids+=("$!")
"$bin/fcgi_minimal" "127.0.0.1:$minimal_port" >/dev/null 2>&1 &
pids+=("$!")

# The snippet as shipped, pointed at the two ports; the minimal responder
# gets its control location alone, as /minimal.
sed -e "s/127\.0\.0\.1:11032/127.0.0.1:$endpoint_port/" tools/nginx/notifier.conf >"$dir/endpoint.conf"
sed -e "s/127\.0\.0\.1:11032/127.0.0.1:$minimal_port/" -e "s#location = /notifier/control#location = /minimal#" \
  tools/nginx/notifier.conf | awk '/^location = \/minimal / { on = 1 } on { print } on && /^}/ { on = 0 }' \
  >"$dir/minimal.conf"
cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  fastcgi_temp_path $dir/fastcgi;
  proxy_temp_path $dir/proxy;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$web_port;
    include $dir/endpoint.conf;
    include $dir/minimal.conf;
  }
}
CONF
nginx -p "$dir" -c "$dir/nginx.conf" </dev/null >/dev/null 2>"$dir/nginx.err" &
pids+=("$!")

# Both must answer the reply of type 54 before we measure.
expected='{"r":54,"s":1,"d":{"Timestamp":0,"From":"","Text":""}}'
for path in /notifier/control /minimal; do
  for _ in $(seq 200); do
    answer=$(curl -s -d '{"t":54}' "http://127.0.0.1:$web_port$path" || true)
    [ "$answer" = "$expected" ] && break
    sleep 0.05
  done
  if [ "$answer" != "$expected" ]; then
    echo "no reply of type 54 from $path: $answer" >&2
    cat "$dir/nginx.err" "$dir/error.log" >&2 2>/dev/null || true
    exit 1
  fi
done

# The pages answer, the status document with the journal's last 50 deliveries.
for path in /notifier/metrics /notifier/status.json; do
  curl -sf -o "$dir/page" "http://127.0.0.1:$web_port$path" || { echo "no answer from $path" >&2; exit 1; }
done
/usr/bin/python3 -c 'import json, sys
d = json.load(open(sys.argv[1]))
assert d["journal"] == "on" and "journalError" not in d and len(d["deliveries"]) == 50, d.get("journalError")' \
  "$dir/page" || { echo "status.json did not read the journal" >&2; exit 1; }

# Requests per second of one wrk run on PATH with THREADS threads and
# CONNECTIONS connections (default 1 and 1); fails on any non-2xx answer.
measure() {
  local out
  out=$(wrk -t"${2:-1}" -c"${3:-1}" -d"${seconds}s" -s bench/fcgi_post.lua "http://127.0.0.1:$web_port$1")
  if grep -q "Non-2xx" <<<"$out" || grep -q "Socket errors" <<<"$out"; then
    echo "$out" >&2
    echo "wrk saw failed requests on $1" >&2
    return 1
  fi
  awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# compare LABEL THREADS CONNECTIONS [GOAL]: the endpoint's and the minimal
# responder's requests per second side by side, medians of $runs runs.
compare() {
  local label=$1 threads=$2 conns=$3 goal=${4:-} run e m
  local endpoint=() minimal=()
  for run in $(seq "$runs"); do
    minimal+=("$(measure /minimal "$threads" "$conns")")
    endpoint+=("$(measure /notifier/control "$threads" "$conns")")
    echo "run $run ($label): endpoint ${endpoint[-1]} requests/s, minimal responder ${minimal[-1]} requests/s"
  done
  e=$(printf '%s\n' "${endpoint[@]}" | median)
  m=$(printf '%s\n' "${minimal[@]}" | median)
  echo "control endpoint, $label:  $e requests/s (median of $runs runs of ${seconds}s, wrk -t$threads -c$conns)"
  echo "minimal responder, $label: $m requests/s"
  awk -v e="$e" -v m="$m" -v l="$label" -v g="$goal" \
    'BEGIN { printf "ratio endpoint/minimal (%s): %.2f%s\n", l, e / m, g == "" ? "" : " (goal: at least " g ")" }'
}
compare "1 connection" 1 1 0.80

# Median and 99th percentile latency (µs) of one wrk run of GET requests;
# fails on any answer that is not 2xx, and when none came at all.
cat >"$dir/get.lua" <<'LUA'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("latency %d %d %d %d\n", latency:percentile(50), latency:percentile(99),
                         summary.requests, e.connect + e.read + e.write + e.status + e.timeout))
end
LUA
latency() {
  local out
  out=$(wrk -t1 -c1 -d"${seconds}s" -s "$dir/get.lua" "http://127.0.0.1:$web_port$1")
  if ! awk '/^latency / && $4 > 0 && $5 == 0 { ok = 1 } END { exit !ok }' <<<"$out"; then
    echo "$out" >&2
    echo "wrk saw failed requests on $1" >&2
    return 1
  fi
  awk '/^latency / { print $2, $3, $4 }' <<<"$out"
}

echo "read-only pages through nginx (wrk -t1 -c1, ${seconds}s runs; status.json reads a journal of $(du -m "$db" | cut -f1) MB):"
for path in /notifier/metrics /notifier/status.json; do
  p50=()
  p99=()
  for run in $(seq "$runs"); do
    res=$(latency "$path")
    read -r a b n <<<"$res"
    p50+=("$a")
    p99+=("$b")
    echo "run $run: GET $path p50 $a µs, p99 $b µs ($n requests)"
  done
  m50=$(printf '%s\n' "${p50[@]}" | median)
  m99=$(printf '%s\n' "${p99[@]}" | median)
  awk -v p="$path" -v a="$m50" -v b="$m99" -v g="$goal_ms" 'BEGIN {
    printf "GET %-22s p50 %6.2f ms  p99 %6.2f ms  (goal: p99 at most %d ms)  ratio p99/goal: %.2f\n",
           p, a / 1000, b / 1000, g, b / 1000 / g }'
done

# Several clients at once: the endpoint's handlers answer in parallel.
compare "4 connections" 2 4

# /metrics while 100 connections that never finish stay open.
stalled=100
/usr/bin/python3 bench/fcgi_stall.py "127.0.0.1:$endpoint_port" "$stalled" >"$dir/stall.out" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do grep -q ready "$dir/stall.out" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$dir/stall.out" || { cat "$dir/stall.out" >&2; echo "the stalled connections did not open" >&2; exit 1; }
p50=()
p99=()
for run in $(seq "$runs"); do
  res=$(latency /notifier/metrics) || { echo "GET /notifier/metrics with $stalled stalled connections: no answers" >&2; exit 1; }
  read -r a b n <<<"$res"
  p50+=("$a")
  p99+=("$b")
  echo "run $run: GET /notifier/metrics with $stalled stalled connections p50 $a µs, p99 $b µs ($n requests)"
done
m50=$(printf '%s\n' "${p50[@]}" | median)
m99=$(printf '%s\n' "${p99[@]}" | median)
awk -v a="$m50" -v b="$m99" -v g="$goal_ms" -v n="$stalled" 'BEGIN {
  printf "GET /notifier/metrics, %d stalled: p50 %6.2f ms  p99 %6.2f ms  (goal: p99 at most %d ms)  ratio p99/goal: %.2f\n",
         n, a / 1000, b / 1000, g, b / 1000 / g }'
