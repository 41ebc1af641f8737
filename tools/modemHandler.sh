#!/bin/bash
# Modem handler stand-in. The notifier runs it (without a shell) to send SMS
# and to fetch received ones. Sent SMS become JSON files in a spool folder,
# received SMS are JSON files in an inbox folder.
#
#   modemHandler.sh sendSms NUMBER TEXT   queue one SMS as a new file in $MODEM_SPOOL
#   modemHandler.sh readSms               print the oldest SMS of $MODEM_INBOX as JSON
#   modemHandler.sh delSms HANDLE         delete an inbox SMS (HANDLE from readSms)
#   modemHandler.sh receive NUMBER TEXT   put an SMS into the inbox (tests, demos)
#
# Environment:
#   MODEM_SPOOL  sent SMS folder   (default /var/spool/tervana-modem/sent)
#   MODEM_INBOX  received SMS      (default /var/spool/tervana-modem/inbox)
#   MODEM_LOG    when set, one JSON line per call is appended there:
#                {"time":<epoch s>,"op":"<operation>","args":[...]}
#   MODEM_FAIL   operations (space or comma separated) that fail with exit 1,
#                to try the notifier's error handling
#
# Exit status: 0 done, 1 failed or refused, 2 bad usage.

set -u

PY=/usr/bin/python3
SPOOL=${MODEM_SPOOL:-/var/spool/tervana-modem/sent}
INBOX=${MODEM_INBOX:-/var/spool/tervana-modem/inbox}

# JSON encoding and decoding. Arguments are taken as raw bytes; text that is
# valid UTF-8 is written as is, other bytes are kept as \udcXX escapes
# (Python reads them back with the "surrogateescape" error handler).
IFS= read -r -d '' JSON_HELPER <<'EOF'
import json, os, sys, time

def arg(value):
    return os.fsencode(value).decode("utf-8", "surrogateescape")

def emit(obj):
    text = json.dumps(obj, ensure_ascii=False)
    try:
        data = text.encode("utf-8")
    except UnicodeEncodeError:
        data = json.dumps(obj).encode("ascii")
    sys.stdout.buffer.write(data + b"\n")

def oldest_sms(inbox):
    inbox = os.path.abspath(inbox)
    found = []
    for entry in os.scandir(inbox):
        if entry.name.endswith(".json") and not entry.name.startswith(".") and entry.is_file():
            try:
                found.append((entry.stat().st_mtime_ns, entry.name, entry.path))
            except FileNotFoundError:
                pass
    for _, _, path in sorted(found):
        try:
            with open(path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            continue        # deleted meanwhile
        content = {"number": "", "text": ""}
        try:
            sms = json.loads(data.decode("utf-8"))
            for key in content:
                if not isinstance(sms[key], str):
                    raise ValueError(key)
                content[key] = sms[key]
        except (ValueError, KeyError, TypeError):
            sys.stderr.write("modemHandler: unreadable SMS file %s\n" % path)
        return {"sms": {"dbus-path": path, "content": content}}
    return {"sms": {"dbus-path": ""}}

mode, args = sys.argv[1], sys.argv[2:]
if mode == "sent":
    emit({"number": arg(args[1]), "text": arg(args[2]), "time": int(args[0])})
elif mode == "inbox":
    emit({"number": arg(args[1]), "text": arg(args[2])})
elif mode == "log":
    emit({"time": time.time(), "op": arg(args[0]) if args else "", "args": [arg(a) for a in args[1:]]})
elif mode == "read":
    emit(oldest_sms(args[0]))
EOF

json() { "$PY" -I -c "$JSON_HELPER" "$@"; }

die() {
    local status=$1; shift
    printf 'modemHandler: %s\n' "$*" >&2
    exit "$status"
}

usage() {
    die 2 "$1"$'\n'"usage: modemHandler.sh sendSms NUMBER TEXT | readSms | delSms HANDLE | receive NUMBER TEXT"
}

need_dir() {
    mkdir -p -- "$1" 2>/dev/null || die 1 "cannot create folder $1"
}

# publish DIR EXT MODE NUMBER TEXT: write the JSON to a hidden temp file in
# DIR, then move it to a name sorted by time and pid (plus a counter should
# that name be taken). Prints the final path.
publish() {
    local dir=$1 ext=$2 mode=$3 stamp epoch tmp file n=0
    shift 3
    read -r stamp epoch < <(date -u '+%Y%m%dT%H%M%S.%N %s')
    tmp=$(mktemp -- "$dir/.new-XXXXXXXX") || die 1 "cannot write into $dir"
    if ! json "$mode" "$epoch" "$@" >"$tmp"; then
        rm -f -- "$tmp"
        die 1 "cannot encode the message"
    fi
    chmod 644 -- "$tmp"
    file="$dir/$stamp-$$.$ext"
    while :; do
        mv -n -T -- "$tmp" "$file" 2>/dev/null
        [ -e "$tmp" ] || break
        n=$((n + 1))
        [ "$n" -lt 1000 ] || { rm -f -- "$tmp"; die 1 "cannot find a free name in $dir"; }
        file="$dir/$stamp-$$-$n.$ext"
    done
    printf '%s\n' "$file"
}

send_sms() {
    [ $# -eq 2 ] || usage "sendSms needs NUMBER and TEXT"
    need_dir "$SPOOL"
    local file
    file=$(publish "$SPOOL" sms sent "$1" "$2") || exit 1
    printf 'sendSms: queued to %s\n' "$file"
}

receive_sms() {
    [ $# -eq 2 ] || usage "receive needs NUMBER and TEXT"
    need_dir "$INBOX"
    local file
    file=$(publish "$INBOX" json inbox "$1" "$2") || exit 1
    printf 'receive: stored %s\n' "$file"
}

read_sms() {
    [ $# -eq 0 ] || usage "readSms takes no arguments"
    need_dir "$INBOX"
    json read "$INBOX" || die 1 "cannot read the inbox $INBOX"
}

# resolved PATH: the path with symlinks and . / .. resolved (need not exist),
# kept exact even when it ends in a newline.
resolved() {
    local out
    out=$(realpath -m -- "$1" && printf x) || return 1
    out=${out%x}
    printf '%s' "${out%$'\n'}"
}

del_sms() {
    [ $# -eq 1 ] || usage "delSms needs HANDLE"
    need_dir "$INBOX"
    local handle=$1 inbox path
    [ -n "$handle" ] || die 1 "delSms: refusing an empty handle"
    inbox=$(resolved "$INBOX") && path=$(resolved "$handle") || die 1 "delSms: cannot resolve $handle"
    [ "${path%/*}" = "$inbox" ] || die 1 "delSms: refusing $handle: not inside the inbox $INBOX"
    [ -f "$path" ] || die 1 "delSms: no such SMS $handle"
    rm -f -- "$path" || die 1 "delSms: cannot delete $handle"
}

if [ -n "${MODEM_LOG:-}" ]; then
    mkdir -p -- "$(dirname -- "$MODEM_LOG")" 2>/dev/null
    json log "$@" >>"$MODEM_LOG" || printf 'modemHandler: cannot write %s\n' "$MODEM_LOG" >&2
fi

op=${1-}
[ $# -gt 0 ] && shift
case " ${MODEM_FAIL:-} " in
    *[\ ,]"$op"[\ ,]*) [ -n "$op" ] && die 1 "$op fails on purpose (MODEM_FAIL)" ;;
esac

case "$op" in
    sendSms) send_sms "$@" ;;
    readSms) read_sms "$@" ;;
    delSms)  del_sms "$@" ;;
    receive) receive_sms "$@" ;;
    *)       usage "unknown operation '$op'" ;;
esac
