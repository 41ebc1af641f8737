#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them.
#   scripts/bench.sh            all benchmarks
#   scripts/bench.sh decoder    decoding a 10,000-record history answer, and the
#                               same answer behind a 10 s overlap at 100 events/s
#   scripts/bench.sh mail       N alarm mails through the service's mail pass and
#                               the real msmtp into a local SMTP server, beside N
#                               bare msmtp runs of the same messages
#   scripts/bench.sh sms        N alarm SMS through the SMS dispatch pass to the
#                               modem handler stand-in, beside N bare handler runs
#                               plus the service's 5 ms pauses
#   scripts/bench.sh fcgi       the control endpoint behind nginx beside a minimal
#                               FastCGI responder behind the same nginx: requests
#                               per second of each (wrk, one connection, request
#                               type 54) and their ratio; BENCH_RUNS runs (default
#                               3, the median is reported) of BENCH_SECONDS
#                               (default 5) seconds each; then GET /metrics and
#                               /status.json on a 1,000,000-row journal: p50
#                               and p99 beside the goal of 5 ms p99; the
#                               control request over 4 connections at once;
#                               GET /metrics beside 100 connections that never
#                               finish their request: p99 beside the same goal
#   scripts/bench.sh memory     the built service's resident size (VmRSS, and its
#                               private part RssAnon, split into the main heap
#                               and the other anonymous mappings) idle and after
#                               one and three 10,000-record history answers from
#                               the SCADA stand-in, once the queues have drained,
#                               beside the idle figure (goal: within 3 MB of it)
#   scripts/bench.sh journal    a flood of BENCH_FLOOD activations (default
#                               1000), each mailed and sent by SMS to three
#                               users, through the built service, the SCADA
#                               stand-in, the real msmtp and the modem stand-in:
#                               the wall time until the last mail and SMS are
#                               out with the journal on and with `journal off`,
#                               and their ratio (goal: at most 1.05); BENCH_RUNS
#                               pairs of runs (default 1), several minutes each;
#                               the two runs of a pair run at the same time
#                               (BENCH_MODE=apart: one after the other);
#                               before it, BENCH_LOG_EVENTS events (default
#                               100,000) with a restart every BENCH_LOG_EVERY
#                               (10,000): the journal log's largest size beside
#                               the database's and the bound of 8 MB
#   scripts/bench.sh health     the CPU time of the health part of an idle
#                               main-loop pass (line link tried, conditions,
#                               status line), beside the goal of 0.1 % CPU at
#                               one pass per 5 s
#   scripts/bench.sh journal-query
#                               tervana-journal on a journal of 1,000,000
#                               deliveries over 90 days (made once an hour in
#                               build-bench/journal-bench): median and max wall
#                               time of `--since 24h` beside the goal of 100 ms
#                               and their ratio, and of --alarm, --failed, --user
#                               and --json; BENCH_RUNS timed runs (default 11)
#   scripts/bench.sh latency    BENCH_N alarms (default 30) raised one by one
#                               at random moments through the built service
#                               and the stand-ins: p50, p90 and max of the
#                               time until the mail and the SMS arrive, beside
#                               the goal (p50 <= 3.0 s, max <= 6.0 s)
#   scripts/bench.sh flood      a flood of BENCH_FLOOD activations (default 1000)
#                               mailed to three users (3,000 mails) through the
#                               built service with mailSenders 4 and floodMail 0,
#                               the real msmtp and the SMTP sink: the wall time
#                               until the last mail is in, beside the same mails
#                               sent by bare msmtp runs in one loop per address
#                               at once (the floor that per-address order
#                               allows), and their ratio (goal: at most 1.05);
#                               BENCH_RUNS rounds (default 1) of service, bare
#                               loops and the service with `journal off`, one
#                               after another, the median round's figures; where
#                               the time goes (first mail, gap between two mails
#                               to one address, CPU per mail of the sender and of
#                               msmtp); then, for information, the bare runs one
#                               after another (BENCH_ONE_LOOP=0 leaves them out)
#                               and the service with the defaults (digests)
# The mail and SMS cases: BENCH_N messages per run (default 200), sent in
# blocks of BENCH_BLOCK (default 10; bare and service blocks alternate so both
# see the same load of the machine), BENCH_RUNS runs (default 3, the median is
# reported).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench -j"$(nproc 2>/dev/null || echo 2)"

run_decoder() { ./build-bench/bench/dekoder_bench --benchmark_min_time=1 --benchmark_repetitions=5; }

# Scratch folder and background processes of the mail and SMS cases; removed
# and stopped on any exit.
SCRATCH=""
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]+"${PIDS[@]}"}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]+"${PIDS[@]}"}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "$SCRATCH" ] && rm -rf -- "$SCRATCH"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM
scratch() {
  [ -n "$SCRATCH" ] || SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/tervana-bench-XXXXXX")
}
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

run_mail() {
  scratch
  local dir="$SCRATCH/mail" port i
  mkdir -p "$dir/bin/ext/msmtp" "$dir/maildir"
  ln -s /usr/bin/msmtp "$dir/bin/ext/msmtp/msmtp"
  port=$(free_port)
  /usr/bin/python3 tools/smtp_sink.py --port "$port" --maildir "$dir/maildir" \
    --duration 900 --exit-with-parent </dev/null >/dev/null &
  PIDS+=("$!")
  for i in $(seq 200); do [ -e "$dir/maildir/ready" ] && break; sleep 0.05; done
  [ -e "$dir/maildir/ready" ] || { echo "the SMTP server did not start" >&2; return 1; }
  printf 'defaults\nauth off\ntls off\n\naccount tervana\nhost 127.0.0.1\nport %s\nfrom alarm@example.test\n' \
    "$port" >"$dir/msmtp.conf"
  chmod 600 "$dir/msmtp.conf"
  ./build-bench/bench/mail_delivery --bin "$dir/bin" --conf "$dir/msmtp.conf" --maildir "$dir/maildir" \
    -n "${BENCH_N:-200}" -b "${BENCH_BLOCK:-10}" -r "${BENCH_RUNS:-3}"
}

run_sms() {
  scratch
  local dir="$SCRATCH/sms"
  mkdir -p "$dir/spool"
  MODEM_SPOOL="$dir/spool" MODEM_INBOX="$dir/inbox" \
    ./build-bench/bench/sms_delivery --handler "$PWD/tools/modemHandler.sh" --spool "$dir/spool" \
    -n "${BENCH_N:-200}" -b "${BENCH_BLOCK:-10}" -r "${BENCH_RUNS:-3}"
}

run_fcgi() { bash bench/fcgi.sh build-bench/bench; }

run_memory() { /usr/bin/python3 bench/memory.py build-bench/tervana-notifier; }

run_journal() { /usr/bin/python3 bench/journal_flood.py build-bench/tervana-notifier; }
run_latency() { /usr/bin/python3 bench/latency.py build-bench/tervana-notifier; }

run_flood() { /usr/bin/python3 bench/mail_flood.py build-bench/tervana-notifier; }

run_health() { ./build-bench/bench/health_idle; }

run_journal_query() { /usr/bin/python3 bench/journal_query.py build-bench; }

case "${1:-all}" in
  decoder) run_decoder ;;
  mail) run_mail ;;
  sms) run_sms ;;
  fcgi) run_fcgi ;;
  memory) run_memory ;;
  journal) run_journal ;;
  latency) run_latency ;;
  journal-query) run_journal_query ;;
  flood) run_flood ;;
  health) run_health ;;
  all) run_decoder; run_mail; run_sms; run_fcgi; run_memory; run_journal; run_journal_query; run_health; run_latency; run_flood ;;
  *) echo "unknown benchmark: $1 (decoder, mail, sms, fcgi, memory, journal, journal-query, health, latency, flood)" >&2; exit 2 ;;
esac
