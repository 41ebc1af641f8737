#!/usr/bin/env bash
# The service's main job on the bundled stand-ins: a SCADA server stand-in with
# a sample project (alarms in two groups, users in two languages), a local SMTP
# server that keeps every mail as a file (open the .html files in a browser),
# the modem stand-in's spool, and the service itself with the real msmtp. The
# stand-in raises, clears and acknowledges alarms on a schedule, and one
# incoming SMS acknowledges an alarm, while the service's console is followed.
#
#   bash tools/demo.sh            run until Ctrl-C
#   bash tools/demo.sh 60         stop by itself after 60 seconds
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
duration=${1:-0}
py=/usr/bin/python3

bash "$repo/scripts/setup.sh"
cmake -S "$repo" -B "$repo/build" >/dev/null
cmake --build "$repo/build" -j"$(nproc 2>/dev/null || echo 2)" --target tervana-notifier >/dev/null

work=$(mktemp -d /tmp/tervana-demo-XXXXXX)
mkdir -p "$work/scada" "$work/modem/sent" "$work/modem/inbox" "$work/bin/ext/msmtp" "$work/mail"
cp -r "$repo/tools/demo/project" "$work/project"
free_port() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
https_port=$(free_port)
smtp_port=$(free_port)
cat > "$work/tervana.conf" <<CONF
pFolder $work/project
https_port $https_port
binFolder $work/bin
stateFolder $work/state
CONF
cat > "$work/msmtp.conf" <<CONF
defaults
auth off
tls off

account tervana
host 127.0.0.1
port $smtp_port
from alarms@example.test
CONF
chmod 600 "$work/msmtp.conf"
ln -s "$(command -v msmtp)" "$work/bin/ext/msmtp/msmtp"
: > "$work/sms.conf"
cat > "$work/settings.json" <<'JSON'
{"modem": {"smspeermin": 20, "resend_enable": 1, "resend_period1_timeout": 45,
           "resend_period1_quantity": 2, "resend_period2_timeout": 600, "resend_period2_quantity": 1}}
JSON

pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo
  echo "Demo stopped. Everything it made stays in $work"
  echo "  mails:         $work/mail (NNNN.html opens in a browser)"
  echo "  SMS sent:      $work/modem/sent"
  echo "  service log:   $work/service.log"
  echo "  journal:       $work/state/journal.db (tervana-journal --db $work/state/journal.db)"
}
trap cleanup EXIT INT TERM

$py "$repo/tools/scada_standin.py" --https-port "$https_port" --link-port 11010 \
    --workdir "$work/scada" --duration 86400 --exit-with-parent &
pids+=($!)
for _ in $(seq 100); do [ -f "$work/scada/ready" ] && break; sleep 0.1; done
[ -f "$work/scada/ready" ] || { echo "the SCADA stand-in did not start" >&2; exit 1; }

$py "$repo/tools/smtp_sink.py" --port "$smtp_port" --maildir "$work/mail" --duration 86400 \
    --exit-with-parent &
pids+=($!)
for _ in $(seq 100); do [ -f "$work/mail/ready" ] && break; sleep 0.1; done

export TERVANA_SETTINGS="$work/settings.json"
export TERVANA_MODEM_HANDLER="$repo/tools/modemHandler.sh"
export MODEM_SPOOL="$work/modem/sent" MODEM_INBOX="$work/modem/inbox"
(cd "$work" && exec "$repo/build/tervana-notifier" -c tervana.conf -m msmtp.conf -s sms.conf) \
    > "$work/service.log" 2>&1 &
pids+=($!)

# nginx publishes the service's status page, as on a plant's server.
web_port=$(free_port)
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  fastcgi_temp_path $work/nginx/fastcgi;
  proxy_temp_path $work/nginx/proxy;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$web_port;
    include $repo/tools/nginx/notifier.conf;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" </dev/null &
pids+=($!)

echo "Demo folder: $work"
echo "  status page:              http://127.0.0.1:$web_port/notifier/status  (metrics: .../notifier/metrics)"
echo "  mails appear as files in: $work/mail  (NNNN.html opens in a browser, NNNN.eml is the raw mail)"
echo "  SMS appear as files in:   $work/modem/sent"
echo "  SCADA queries and link:   $work/scada/queries.log, $work/scada/link.log"
echo "  service console follows (Ctrl-C stops everything)"
echo

ctl() { $py "$repo/tools/scada_standin.py" ctl --https-port "$https_port" "$@" >/dev/null; }
(
  sleep 4; ctl raise 17 --value 4.75
  sleep 8; ctl raise 18 --value 1
  sleep 8; ctl raise 19 --value 0
  sleep 10; ctl ack 18 --user operator
  # Alena (smsControl) answers the activation SMS of alarm 17 by SMS.
  sleep 4; "$repo/tools/modemHandler.sh" receive +420601000001 "ack:17" >/dev/null
  sleep 10; ctl clear 17 --value 2.10
  sleep 10; ctl clear 19 --value 230
) &
pids+=($!)

tail -n +1 -f "$work/service.log" &
pids+=($!)

if [ "$duration" -gt 0 ]; then
  sleep "$duration"
else
  wait "${pids[2]}"
fi
