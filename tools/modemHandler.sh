#!/bin/bash
# Modem handler. The notifier runs it (without a shell) to send SMS and to
# fetch and delete received ones. It has two backends:
#   mmcli  a real GSM modem, driven through ModemManager's mmcli
#   spool  a simulator: sent SMS become JSON files in a spool folder,
#          received SMS are JSON files in an inbox folder
#
# Choice of backend (the first that is given wins):
#   1. MODEM_BACKEND=spool|mmcli|auto in the environment
#   2. a line "backend spool|mmcli|auto" in $MODEM_CONF (default /etc/tervana/modem.conf)
#   3. auto
# auto: spool when MODEM_SPOOL or MODEM_INBOX is set (a simulator folder was
# asked for); else mmcli when an mmcli command exists and `mmcli -L -J` lists
# at least one modem; else spool. A deployment with a modem should say mmcli
# outright: then a ModemManager that is down makes sending fail instead of
# quietly filling the spool folder.
#
#   modemHandler.sh sendSms NUMBER TEXT   send one SMS (spool: queue it as a file in $MODEM_SPOOL)
#   modemHandler.sh readSms               print one received SMS as JSON:
#                                         {"sms":{"dbus-path":"..","content":{"number":"..","text":"..",
#                                         "timestamp":".."}}}, {"sms":{"dbus-path":""}} when none is waiting;
#                                         "timestamp" is the modem's time of the SMS, left out when it
#                                         has none
#   modemHandler.sh delSms HANDLE         delete a received SMS (HANDLE is the dbus-path from readSms)
#   modemHandler.sh receive NUMBER TEXT   put an SMS into the inbox (spool only; tests, demos)
#   modemHandler.sh backend               print the backend in use ("spool", or "mmcli MODEM")
#
# mmcli backend: the modem is MODEM_INDEX (an index or a modem object path),
# else "modem" in $MODEM_CONF, else the first one `mmcli -L -J` lists. The
# number may hold only an optional leading '+', digits and spaces (spaces are
# dropped); the text goes to mmcli through a file, byte for byte (bytes that
# are not UTF-8 become U+FFFD). Sent SMS are deleted from the modem afterwards.
# readSms reports the first listed SMS whose state is "received". Needs an
# mmcli with --messaging-create-sms-with-text (ModemManager 1.22 or later).
#
# Spool backend environment:
#   MODEM_SPOOL  sent SMS folder   (default /var/spool/tervana-modem/sent)
#   MODEM_INBOX  received SMS      (default /var/spool/tervana-modem/inbox)
#
# Both backends:
#   MODEM_LOG    when set, one JSON line per call is appended there:
#                {"time":<epoch s>,"op":"<operation>","args":[...]}
#   MODEM_FAIL   operations (space or comma separated) that fail with exit 1,
#                to try the notifier's error handling
#   MODEM_REFUSE numbers (space or comma separated) that sendSms refuses with
#                exit 1, as a network refuses a number it does not serve
#   MODEM_HANG   operations (space or comma separated) that never answer: the
#                run sleeps until it is ended, like a modem that stopped
#                answering
#
# Several runs may go at once (the notifier sends and reads on two threads):
# the spool backend writes each SMS under a name of its own and moves it into
# place whole, and ModemManager serialises what mmcli asks of the modem.
#
# Exit status: 0 done, 1 failed or refused, 2 bad usage. sendSms exits 0
# only when the SMS was queued (spool) or sent (mmcli): a spool folder that
# cannot be created or written, or any mmcli call that fails or answers
# unexpectedly, exits 1 with one "modemHandler: ..." line on standard error
# (the notifier reports that SMS as failed, with that line). readSms prints
# the "none waiting" answer also when it fails, so a caller just sees no SMS.

set -u

PY=/usr/bin/python3
SPOOL=${MODEM_SPOOL:-/var/spool/tervana-modem/sent}
INBOX=${MODEM_INBOX:-/var/spool/tervana-modem/inbox}

# JSON encoding and decoding. Arguments are taken as raw bytes; text that is
# valid UTF-8 is written as is, other bytes are kept as \udcXX escapes
# (Python reads them back with the "surrogateescape" error handler).
IFS= read -r -d '' JSON_HELPER <<'EOF'
import datetime, json, os, sys, time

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
            for key in list(content):
                if not isinstance(sms[key], str):
                    raise ValueError(key)
                content[key] = sms[key]
            if isinstance(sms.get("time"), str):
                content["timestamp"] = sms["time"]
        except (ValueError, KeyError, TypeError, AttributeError):
            sys.stderr.write("modemHandler: unreadable SMS file %s\n" % path)
        return {"sms": {"dbus-path": path, "content": content}}
    return {"sms": {"dbus-path": ""}}

# mmcli -J output. Object paths are checked here, so the shell only ever
# gets paths of the expected form.
MODEM_PREFIX = "/org/freedesktop/ModemManager1/Modem/"
SMS_PREFIX = "/org/freedesktop/ModemManager1/SMS/"

def object_path(value, prefix):
    return (isinstance(value, str) and value.startswith(prefix)
            and value[len(prefix):].isascii() and value[len(prefix):].isdigit())

def mmcli_output():
    return json.loads(sys.stdin.buffer.read().decode("utf-8", "replace"))

def member(doc, dotted):
    # mmcli writes some keys flat ("modem.messaging.sms"), others nested.
    if isinstance(doc, dict) and dotted in doc:
        return doc[dotted]
    for key in dotted.split("."):
        if not isinstance(doc, dict):
            return None
        doc = doc.get(key)
    return doc

def paths(value, prefix):
    return [p for p in value if object_path(p, prefix)] if isinstance(value, list) else []

def text_of(value):
    return value if isinstance(value, str) else ""

def received(doc, listed):
    sms = doc.get("sms") if isinstance(doc, dict) else None
    if not isinstance(sms, dict):
        raise ValueError("no sms object")
    properties = sms.get("properties")
    if not isinstance(properties, dict) or properties.get("state") != "received":
        return None
    content = sms.get("content") if isinstance(sms.get("content"), dict) else {}
    path = sms.get("dbus-path") if object_path(sms.get("dbus-path"), SMS_PREFIX) else listed
    answer = {"number": text_of(content.get("number")), "text": text_of(content.get("text"))}
    # The network's time of the SMS: with it a message the modem shows again
    # is recognised whatever its path.
    if text_of(properties.get("timestamp")):
        answer["timestamp"] = properties["timestamp"]
    return {"sms": {"dbus-path": path, "content": answer}}

def text_file(path, value):
    raw = os.fsencode(value)
    data = raw.decode("utf-8", "replace").encode("utf-8")
    if data != raw:
        sys.stderr.write("modemHandler: the text is not valid UTF-8; bad bytes sent as U+FFFD\n")
    with open(path, "wb") as f:
        f.write(data)

mode, args = sys.argv[1], sys.argv[2:]
if mode == "sent":
    emit({"number": arg(args[1]), "text": arg(args[2]), "time": int(args[0])})
elif mode == "inbox":
    # The time the SMS arrived, to the microsecond: like a modem's own time
    # of a message, it tells two equal texts of one sender apart.
    emit({"number": arg(args[1]), "text": arg(args[2]),
          "time": datetime.datetime.now(datetime.timezone.utc).isoformat()})
elif mode == "log":
    emit({"time": time.time(), "op": arg(args[0]) if args else "", "args": [arg(a) for a in args[1:]]})
elif mode == "read":
    emit(oldest_sms(args[0]))
elif mode == "text-file":
    text_file(args[0], args[1])
else:
    try:
        doc = mmcli_output()
        if mode == "first-modem":           # mmcli -L -J
            print("\n".join(paths(member(doc, "modem-list"), MODEM_PREFIX)[:1]))
        elif mode == "sms-list":            # mmcli -m M --messaging-list-sms -J
            print("\n".join(paths(member(doc, "modem.messaging.sms"), SMS_PREFIX)))
        elif mode == "created":             # mmcli -m M --messaging-create-sms=.. -J
            created = member(doc, "modem.messaging.created-sms")
            if not object_path(created, SMS_PREFIX):
                raise ValueError("no created SMS path")
            print(created)
        elif mode == "received":            # mmcli -s PATH -J; exit 3: not a received SMS
            answer = received(doc, args[0])
            if answer is None:
                sys.exit(3)
            emit(answer)
        else:
            raise ValueError("unknown helper mode " + mode)
    except (ValueError, AttributeError, TypeError) as e:
        sys.stderr.write("modemHandler: unexpected mmcli output (%s)\n" % e)
        sys.exit(1)
EOF

json() { "$PY" -I -c "$JSON_HELPER" "$@"; }

die() {
    local status=$1; shift
    printf 'modemHandler: %s\n' "$*" >&2
    exit "$status"
}

usage() {
    die 2 "$1"$'\n'"usage: modemHandler.sh sendSms NUMBER TEXT | readSms | delSms HANDLE | receive NUMBER TEXT | backend"
}

need_dir() {
    [ -d "$1" ] || mkdir -p -- "$1" 2>/dev/null || fail "cannot create folder $1"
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
    json read "$INBOX" || fail "cannot read the inbox $INBOX"
}


del_sms() {
    [ $# -eq 1 ] || usage "delSms needs HANDLE"
    need_dir "$INBOX"
    local handle=$1 inbox path
    [ -n "$handle" ] || die 1 "delSms: refusing an empty handle"
    # Both with symlinks and . / .. resolved (they need not exist), in one
    # realpath run, NUL-terminated so a name ending in a newline stays exact.
    { IFS= read -r -d '' inbox && IFS= read -r -d '' path; } < <(realpath -m -z -- "$INBOX" "$handle") ||
        die 1 "delSms: cannot resolve $handle"
    [ "${path%/*}" = "$inbox" ] || die 1 "delSms: refusing $handle: not inside the inbox $INBOX"
    [ -f "$path" ] || die 1 "delSms: no such SMS $handle"
    rm -f -- "$path" || die 1 "delSms: cannot delete $handle"
}

# --- mmcli backend -----------------------------------------------------------
# mmcli is always called with an argument list; every value that comes from
# outside is checked first. Its stdin is closed, its stdout captured or thrown
# away (the JSON answers are parsed by the helper), its stderr passes through.

SMS_PREFIX=/org/freedesktop/ModemManager1/SMS/
MODEM_PREFIX=/org/freedesktop/ModemManager1/Modem/
EMPTY_ANSWER='{"sms":{"dbus-path":""}}'
OP=
FIRST_MODEM=
MODEMS_LISTED=0
MODEM=
TEXT_FILE=

warn() { printf 'modemHandler: %s\n' "$*" >&2; }

# fail MESSAGE: exit 1; readSms first prints the "none waiting" answer.
fail() {
    [ "$OP" = readSms ] && printf '%s\n' "$EMPTY_ANSWER"
    die 1 "$@"
}

# only_digits TEXT: true when TEXT is a non-empty run of ASCII digits. The
# digits are listed one by one: a range like 0-9 follows the locale.
only_digits() { [ -n "$1" ] && [ -z "${1//[0123456789]/}" ]; }

# object_path VALUE PREFIX: VALUE is PREFIX followed by digits only.
object_path() { [ "${1:0:${#2}}" = "$2" ] && only_digits "${1:${#2}}"; }

# list_modems: FIRST_MODEM becomes the first modem `mmcli -L -J` lists (empty
# when none). Asked once per run.
list_modems() {
    [ "$MODEMS_LISTED" = 1 ] && return 0
    local out
    out=$(mmcli -L -J </dev/null) || return 1
    FIRST_MODEM=$(printf '%s' "$out" | json first-modem) || return 1
    MODEMS_LISTED=1
}

# pick_modem: MODEM becomes MODEM_INDEX, else the settings file's modem, else
# the first listed modem.
pick_modem() {
    local chosen=${MODEM_INDEX:-${CONF_MODEM:-}}
    if [ -n "$chosen" ]; then
        only_digits "$chosen" || object_path "$chosen" "$MODEM_PREFIX" ||
            fail "refusing modem '$chosen': give its index or its object path"
        MODEM=$chosen
        return
    fi
    list_modems || fail "mmcli could not list the modems"
    [ -n "$FIRST_MODEM" ] || fail "mmcli lists no modem"
    MODEM=$FIRST_MODEM
}

mmcli_send() {
    local number=$1 text=$2 digits out sms
    # Only '+', digits and spaces may reach the key=value string of mmcli:
    # anything else could end the quoted value and add properties.
    digits=${number// /}
    only_digits "${digits#+}" ||
        fail "sendSms: refusing number '$number': only a leading '+', digits and spaces are allowed"
    pick_modem
    # The text goes through a file: the key=value syntax has no escapes, so
    # quotes, commas or '=' in a text could not be said there.
    TEXT_FILE=$(mktemp "${TMPDIR:-/tmp}/modemHandler-sms.XXXXXXXX") || fail "cannot create a temporary file"
    trap 'rm -f -- "$TEXT_FILE"' EXIT
    json text-file "$TEXT_FILE" "$text" || fail "cannot write the text to $TEXT_FILE"
    out=$(mmcli -m "$MODEM" "--messaging-create-sms=number='$digits'" \
                "--messaging-create-sms-with-text=$TEXT_FILE" -J </dev/null) ||
        fail "sendSms: mmcli could not create the SMS on modem $MODEM"
    rm -f -- "$TEXT_FILE"
    sms=$(printf '%s' "$out" | json created) || fail "sendSms: mmcli did not name the created SMS"
    if ! mmcli -s "$sms" --send </dev/null >/dev/null; then
        mmcli -m "$MODEM" "--messaging-delete-sms=$sms" </dev/null >/dev/null ||
            warn "could not delete the unsent SMS $sms"
        fail "sendSms: mmcli could not send $sms"
    fi
    # Sent SMS stay listed by ModemManager until deleted, and readSms would
    # look at each of them on every poll.
    mmcli -m "$MODEM" "--messaging-delete-sms=$sms" </dev/null >/dev/null ||
        warn "sent, but could not delete $sms from the modem"
    printf 'sendSms: sent %s to %s\n' "$sms" "$digits"
}

mmcli_read() {
    local out list path answer status failed=0
    pick_modem
    out=$(mmcli -m "$MODEM" --messaging-list-sms -J </dev/null) ||
        fail "readSms: mmcli could not list the SMS of modem $MODEM"
    list=$(printf '%s' "$out" | json sms-list) || fail "readSms: cannot read the SMS list"
    while IFS= read -r path; do
        [ -n "$path" ] || continue
        if ! out=$(mmcli -s "$path" -J </dev/null); then
            warn "readSms: mmcli could not read $path"
            failed=1
            continue
        fi
        answer=$(printf '%s' "$out" | json received "$path")
        status=$?
        case $status in
            0) printf '%s\n' "$answer"; return 0 ;;
            3) ;;                       # sent, stored, still arriving...
            *) failed=1 ;;
        esac
    done <<<"$list"
    [ "$failed" = 0 ] || fail "readSms: some SMS could not be read"
    printf '%s\n' "$EMPTY_ANSWER"
}

mmcli_delete() {
    local path=$1
    object_path "$path" "$SMS_PREFIX" || fail "delSms: refusing '$path': not a ModemManager SMS path"
    pick_modem
    mmcli -m "$MODEM" "--messaging-delete-sms=$path" </dev/null >/dev/null ||
        fail "delSms: mmcli could not delete $path"
}

# --- settings and backend choice ---------------------------------------------

CONF=${MODEM_CONF:-/etc/tervana/modem.conf}
CONF_BACKEND=
CONF_MODEM=

# read_conf: lines "key value"; '#' starts a comment line.
read_conf() {
    [ -e "$CONF" ] || return 0
    [ -r "$CONF" ] || { warn "cannot read $CONF"; return 0; }
    local key value
    while read -r key value || [ -n "$key" ]; do
        case $key in
            ''|'#'*) ;;
            backend) CONF_BACKEND=$value ;;
            modem)   CONF_MODEM=$value ;;
            *)       warn "$CONF: unknown setting '$key'" ;;
        esac
    done <"$CONF"
}

choose_backend() {
    local setting
    read_conf
    setting=${MODEM_BACKEND:-${CONF_BACKEND:-auto}}
    case $setting in
        spool) BACKEND=spool ;;
        mmcli)
            command -v mmcli >/dev/null 2>&1 || fail "backend mmcli, but there is no mmcli command"
            BACKEND=mmcli ;;
        auto)
            if [ -n "${MODEM_SPOOL:-}${MODEM_INBOX:-}" ]; then
                BACKEND=spool
            elif ! command -v mmcli >/dev/null 2>&1; then
                BACKEND=spool
            elif list_modems && [ -n "$FIRST_MODEM" ]; then
                BACKEND=mmcli
            else
                warn "mmcli lists no modem: using the spool folders"
                BACKEND=spool
            fi ;;
        *) fail "unknown backend '$setting' (MODEM_BACKEND or $CONF): use spool, mmcli or auto" ;;
    esac
}

# --- main --------------------------------------------------------------------

if [ -n "${MODEM_LOG:-}" ]; then
    mkdir -p -- "$(dirname -- "$MODEM_LOG")" 2>/dev/null
    json log "$@" >>"$MODEM_LOG" || printf 'modemHandler: cannot write %s\n' "$MODEM_LOG" >&2
fi

op=${1-}
[ $# -gt 0 ] && shift
case " ${MODEM_FAIL:-} " in
    *[\ ,]"$op"[\ ,]*) [ -n "$op" ] && die 1 "$op fails on purpose (MODEM_FAIL)" ;;
esac
case " ${MODEM_HANG:-} " in
    *[\ ,]"$op"[\ ,]*) [ -n "$op" ] && exec sleep 3600 ;;
esac

# Numbers refused on purpose (MODEM_REFUSE): tests of failing SMS to some
# numbers beside others that go out.
if [ "$op" = sendSms ] && [ $# -ge 1 ] && [ -n "$1" ]; then
    case " ${MODEM_REFUSE:-} " in
        *[\ ,]"$1"[\ ,]*) die 1 "sendSms: number $1 refused (MODEM_REFUSE)" ;;
    esac
fi

case "$op" in
    sendSms) [ $# -eq 2 ] || usage "sendSms needs NUMBER and TEXT" ;;
    readSms) [ $# -eq 0 ] || usage "readSms takes no arguments" ;;
    delSms)  [ $# -eq 1 ] || usage "delSms needs HANDLE" ;;
    receive) [ $# -eq 2 ] || usage "receive needs NUMBER and TEXT" ;;
    backend) [ $# -eq 0 ] || usage "backend takes no arguments" ;;
    *)       usage "unknown operation '$op'" ;;
esac
OP=$op
choose_backend

case "$BACKEND/$op" in
    spool/sendSms) send_sms "$@" ;;
    spool/readSms) read_sms "$@" ;;
    spool/delSms)  del_sms "$@" ;;
    spool/receive) receive_sms "$@" ;;
    spool/backend) printf 'spool\n' ;;
    mmcli/sendSms) mmcli_send "$@" ;;
    mmcli/readSms) mmcli_read ;;
    mmcli/delSms)  mmcli_delete "$@" ;;
    mmcli/receive) fail "receive works with the spool backend only" ;;
    mmcli/backend) pick_modem; printf 'mmcli %s\n' "$MODEM" ;;
esac
