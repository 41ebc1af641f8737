"""Tests of the mmcli backend of tools/modemHandler.sh and of its backend choice.

A fake `mmcli`, first on PATH, records every call and answers from a small
modem model kept in a JSON file. Run from the repository root:
    /usr/bin/python3 -m unittest discover -s tests/tools -p 'test_*.py'
"""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MODEM = os.path.join(REPO, "tools", "modemHandler.sh")
WAIT = 20  # upper bound for one run; never reached when things work

MM = "/org/freedesktop/ModemManager1"
MODEM0 = MM + "/Modem/0"
EMPTY = {"sms": {"dbus-path": ""}}

# The fake mmcli. It accepts only the argument forms the handler is meant to
# use (anything else exits 2 with a complaint) and answers with JSON only when
# -J is given, as the real one does. Each call is appended to $FAKE_MMCLI_LOG
# as {"args": [...]} plus "text": the bytes of the --messaging-create-sms-with-text
# file, as latin-1. $FAKE_MMCLI_MODEL holds
#   {"modems": [paths], "sms": [{"path","number","text","state","pdu-type"}],
#    "next": <id of the next created SMS>, "fail": [operations that fail],
#    "crash": [operations during which mmcli is killed]}
# with the operations list-modems, list-sms, create, read, send, delete.
FAKE_MMCLI = r'''#!/usr/bin/python3
import json, os, re, signal, sys

MM = "/org/freedesktop/ModemManager1"
args = sys.argv[1:]
entry = {"args": args}
for a in args:
    if a.startswith("--messaging-create-sms-with-text="):
        with open(a.split("=", 1)[1], "rb") as f:
            entry["text"] = f.read().decode("latin-1")
with open(os.environ["FAKE_MMCLI_LOG"], "a") as f:
    f.write(json.dumps(entry) + "\n")
with open(os.environ["FAKE_MMCLI_MODEL"]) as f:
    model = json.load(f)


def save():
    with open(os.environ["FAKE_MMCLI_MODEL"], "w") as f:
        json.dump(model, f)


def error(message, status=1):
    sys.stderr.write("error: %s\n" % message)
    sys.exit(status)


def may(operation):
    if operation in model.get("crash", []):
        os.kill(os.getpid(), signal.SIGKILL)
    if operation in model.get("fail", []):
        error("couldn't %s: 'GDBus.Error: fake failure'" % operation)


def answer(doc, human):
    print(json.dumps(doc) if "-J" in args else human)


def find(kind, key, items):
    for item in items:
        if key in (item, item.rsplit("/", 1)[-1]):
            return item
    error("couldn't find %s '%s'" % (kind, key))


def sms_by(key):
    path = find("SMS", key, [s["path"] for s in model["sms"]])
    return next(s for s in model["sms"] if s["path"] == path)


if args in (["-L", "-J"], ["-L"]):
    may("list-modems")
    answer({"modem-list": model["modems"]}, "%d modems" % len(model["modems"]))
elif len(args) >= 3 and args[0] == "-m":
    find("modem", args[1], model["modems"])
    rest = args[2:]
    if sorted(rest) == ["--messaging-list-sms", "-J"]:
        may("list-sms")
        answer({"modem.messaging.sms": [s["path"] for s in model["sms"]]}, "some SMS")
    elif (len(rest) == 3 and rest[0].startswith("--messaging-create-sms=")
          and rest[1].startswith("--messaging-create-sms-with-text=") and rest[2] == "-J"):
        may("create")
        number = re.fullmatch(r"number='([^']*)'", rest[0].split("=", 1)[1])
        if not number:
            error("bad properties string")
        path = "%s/SMS/%d" % (MM, model["next"])
        model["next"] += 1
        model["sms"].append({"path": path, "number": number.group(1), "text": entry["text"],
                             "state": "unknown", "pdu-type": "submit"})
        save()
        answer({"modem": {"messaging": {"created-sms": path}}}, "created " + path)
    elif len(rest) == 1 and rest[0].startswith("--messaging-delete-sms="):
        may("delete")
        sms = sms_by(rest[0].split("=", 1)[1])
        model["sms"].remove(sms)
        save()
        print("successfully deleted SMS from modem")
    else:
        error("fake mmcli: unexpected arguments %r" % args, 2)
elif len(args) == 3 and args[0] == "-s" and args[2] == "--send":
    may("send")
    sms = sms_by(args[1])
    sms["state"] = "sent"
    save()
    print("successfully sent the SMS")
elif len(args) == 3 and args[0] == "-s" and args[2] == "-J":
    may("read")
    sms = sms_by(args[1])
    print(json.dumps({"sms": {
        "dbus-path": sms["path"],
        "content": {"number": sms["number"], "text": sms["text"], "data": "--"},
        "properties": {"state": sms["state"], "pdu-type": sms["pdu-type"], "storage": "me",
                       "class": "--", "timestamp": sms.get("timestamp", "2025-01-02T03:04:05+01:00")}}}))
else:
    error("fake mmcli: unexpected arguments %r" % args, 2)
'''


def sms(n, state, number="+420111", text="hello", pdu=None):
    return {"path": "%s/SMS/%d" % (MM, n), "number": number, "text": text, "state": state,
            "pdu-type": pdu or ("deliver" if state in ("received", "receiving") else "submit")}


def call_kind(args):
    """The operation of one recorded mmcli call."""
    if args[0] == "-L":
        return "list-modems"
    if args[0] == "-s":
        return "send" if "--send" in args else "read"
    if "--messaging-list-sms" in args:
        return "list-sms"
    if any(a.startswith("--messaging-delete-sms=") for a in args):
        return "delete"
    return "create"


class MmcliBackendTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="modem-mmcli-test-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        fake = os.path.join(self.bin, "mmcli")
        with open(fake, "w") as f:
            f.write(FAKE_MMCLI)
        os.chmod(fake, 0o755)
        self.empty_bin = os.path.join(self.dir, "nothing")   # a PATH without mmcli
        os.mkdir(self.empty_bin)
        self.model_file = os.path.join(self.dir, "model.json")
        self.log = os.path.join(self.dir, "mmcli.log")
        self.tmp = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmp)
        self.set_model()
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("MODEM_") and k != "TMPDIR"}
        env.update(PATH=self.bin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
                   FAKE_MMCLI_MODEL=self.model_file, FAKE_MMCLI_LOG=self.log,
                   MODEM_CONF=os.path.join(self.dir, "no-such.conf"), TMPDIR=self.tmp)
        self.env = env

    def set_model(self, modems=(MODEM0,), messages=(), fail=(), next_id=50, crash=()):
        with open(self.model_file, "w") as f:
            json.dump({"modems": list(modems), "sms": [dict(m) for m in messages],
                       "next": next_id, "fail": list(fail), "crash": list(crash)}, f)
        if os.path.exists(self.log):
            os.remove(self.log)

    def model(self):
        with open(self.model_file) as f:
            return json.load(f)

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def call_args(self):
        return [call["args"] for call in self.calls()]

    def run_modem(self, *args, status=0, **env):
        result = subprocess.run([MODEM] + list(args), capture_output=True, timeout=WAIT,
                                env=dict(self.env, **env))
        self.assertEqual(result.returncode, status, result.stderr)
        return result

    # --- backend choice --------------------------------------------------------

    def test_backend_choice(self):
        conf = os.path.join(self.dir, "modem.conf")
        with open(conf, "w") as f:
            f.write("# deployed with a modem\nbackend mmcli\nmodem 2\n")
        two = [MM + "/Modem/4", MM + "/Modem/1"]
        listing = [["-L", "-J"]]
        cases = [  # name, modems listed, -L fails, extra environment, answer, mmcli calls
            ("auto, no mmcli", two, False, {"PATH": self.empty_bin}, "spool", []),
            ("auto, no modem", [], False, {}, "spool", listing),
            ("auto, listing fails", two, True, {}, "spool", listing),
            ("auto, a modem", two, False, {}, "mmcli " + two[0], listing),
            ("explicit auto", two, False, {"MODEM_BACKEND": "auto"}, "mmcli " + two[0], listing),
            ("auto, modem index", two, False, {"MODEM_INDEX": "1"}, "mmcli 1", listing),
            ("auto, spool folder named", two, False, {"MODEM_SPOOL": self.dir}, "spool", []),
            ("auto, inbox named", two, False, {"MODEM_INBOX": self.dir}, "spool", []),
            ("spool", two, False, {"MODEM_BACKEND": "spool"}, "spool", []),
            ("mmcli, no modem index", two, False, {"MODEM_BACKEND": "mmcli"},
             "mmcli " + two[0], listing),
            ("mmcli, modem path", two, False,
             {"MODEM_BACKEND": "mmcli", "MODEM_INDEX": two[1]}, "mmcli " + two[1], []),
            ("settings file", two, False, {"MODEM_CONF": conf}, "mmcli 2", []),
            ("environment beats settings file", two, False,
             {"MODEM_CONF": conf, "MODEM_BACKEND": "spool"}, "spool", []),
        ]
        for name, modems, list_fails, env, expected, calls in cases:
            with self.subTest(name):
                self.set_model(modems=modems, fail=["list-modems"] if list_fails else [])
                out = self.run_modem("backend", **env).stdout.decode()
                self.assertEqual(out, expected + "\n")
                self.assertEqual(self.call_args(), calls)

    def test_backend_settings_that_cannot_work_fail(self):
        cases = [  # name, modems listed, extra environment
            ("unknown backend", [MODEM0], {"MODEM_BACKEND": "gsm"}),
            ("mmcli without a modem", [], {"MODEM_BACKEND": "mmcli"}),
            ("mmcli without mmcli", [MODEM0], {"MODEM_BACKEND": "mmcli", "PATH": self.empty_bin}),
            ("modem index that is no index", [MODEM0],
             {"MODEM_BACKEND": "mmcli", "MODEM_INDEX": "0 --help"}),
        ]
        for name, modems, env in cases:
            with self.subTest(name):
                self.set_model(modems=modems)
                self.assertTrue(self.run_modem("backend", status=1, **env).stderr)

    def test_auto_drives_the_listed_modem_and_spool_when_folders_are_named(self):
        self.set_model(messages=[sms(7, "received", "+420603", "ack:17")])
        answer = json.loads(self.run_modem("readSms").stdout)
        self.assertEqual(answer, {"sms": {"dbus-path": MM + "/SMS/7",
                                          "content": {"number": "+420603", "text": "ack:17",
                                                      "timestamp": "2025-01-02T03:04:05+01:00"}}})
        self.assertEqual(self.call_args(), [["-L", "-J"],
                                            ["-m", MODEM0, "--messaging-list-sms", "-J"],
                                            ["-s", MM + "/SMS/7", "-J"]])

        self.set_model()
        spool = os.path.join(self.dir, "sent")
        out = self.run_modem("sendSms", "+420111", "to the spool", MODEM_SPOOL=spool).stdout
        self.assertTrue(out.startswith(b"sendSms: queued to " + spool.encode()), out)
        self.assertEqual(len(os.listdir(spool)), 1)
        self.assertEqual(self.call_args(), [])

    def test_receive_is_refused_with_the_modem(self):
        self.run_modem("receive", "+420111", "hi", status=1, MODEM_BACKEND="mmcli")
        self.assertEqual(self.call_args(), [])

    # --- sendSms ---------------------------------------------------------------

    def test_send_passes_number_and_text_exactly_and_sends_the_created_sms(self):
        modems = [MM + "/Modem/3", MM + "/Modem/7"]
        cases = [  # text given, bytes that must reach mmcli
            (b"Alarm 17 active", None),
            (b"He said \"stop\", it's number='1',text='x' a=b", None),
            (b"first line\nsecond line\n", None),
            ("Příliš žluťoučký kůň úpěl ďábelské ódy ✓".encode(), None),
            (b"-J --send $(id) `id` \\n", None),
            (b"caf\xe9 \xff", "caf\ufffd \ufffd".encode()),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.set_model(modems=modems, next_id=60)
                out = self.run_modem(b"sendSms", b"+420 777 123 456", text).stdout
                self.assertEqual(out, ("sendSms: sent %s/SMS/60 to +420777123456\n" % MM).encode())
                calls = self.calls()
                self.assertEqual([c["args"] for c in calls[:1] + calls[2:]], [
                    ["-L", "-J"],
                    ["-s", MM + "/SMS/60", "--send"],
                    ["-m", modems[0], "--messaging-delete-sms=" + MM + "/SMS/60"]])
                create = calls[1]["args"]
                self.assertEqual(create[:3], ["-m", modems[0], "--messaging-create-sms=number='+420777123456'"])
                self.assertEqual(create[4:], ["-J"])
                prefix, text_file = create[3].split("=", 1)
                self.assertEqual(prefix, "--messaging-create-sms-with-text")
                self.assertEqual(calls[1]["text"].encode("latin-1"), expected or text)
                self.assertEqual(os.path.dirname(text_file), self.tmp)
                self.assertEqual(os.listdir(self.tmp), [])      # the text file is gone
                self.assertEqual(self.model()["sms"], [])       # sent, then deleted

    def test_send_uses_the_modem_index_without_listing(self):
        self.set_model(modems=[MODEM0, MM + "/Modem/5"])
        self.run_modem("sendSms", "112", "x", MODEM_BACKEND="mmcli", MODEM_INDEX="5")
        self.assertEqual([a[:2] for a in self.call_args()],
                         [["-m", "5"], ["-s", MM + "/SMS/50"], ["-m", "5"]])

    def test_send_refuses_numbers_that_are_not_plain_digits(self):
        numbers = ["+420abc", "123'456", "+420',text='x", "1,2", "1=2", "", " ", "+", "12+34",
                   "++420", "1\n2", "1\t2", "-m0", "０１２", "١٢٣"]
        for number in numbers:
            with self.subTest(number=number):
                self.set_model()
                result = self.run_modem("sendSms", number, "text", status=1, MODEM_BACKEND="mmcli")
                self.assertIn(b"refusing number", result.stderr)
                self.assertEqual(self.call_args(), [])
                self.assertEqual(os.listdir(self.tmp), [])

    # --- readSms ---------------------------------------------------------------

    def test_read_reports_the_first_received_sms(self):
        tricky = 'řádek "1", a=b\nřádek 2 ✓'
        cases = [  # name, SMS on the modem, expected answer, SMS read with -s
            ("none", [], EMPTY, []),
            ("only sent and stored", [sms(1, "sent"), sms(2, "stored"), sms(3, "unknown")],
             EMPTY, [1, 2, 3]),
            ("skips sent and stored",
             [sms(1, "sent"), sms(2, "stored"), sms(3, "received", "+420222", tricky),
              sms(4, "received", "+420333", "later")],
             {"sms": {"dbus-path": MM + "/SMS/3",
                      "content": {"number": "+420222", "text": tricky,
                                  "timestamp": "2025-01-02T03:04:05+01:00"}}}, [1, 2, 3]),
            ("skips one still arriving",
             [sms(8, "receiving", "+420444", "part"), sms(9, "received", "+420555", "ACK:17")],
             {"sms": {"dbus-path": MM + "/SMS/9",
                      "content": {"number": "+420555", "text": "ACK:17",
                                  "timestamp": "2025-01-02T03:04:05+01:00"}}}, [8, 9]),
        ]
        for name, messages, expected, read in cases:
            with self.subTest(name):
                self.set_model(messages=messages)
                out = self.run_modem("readSms", MODEM_BACKEND="mmcli", MODEM_INDEX="0").stdout
                self.assertEqual(json.loads(out), expected)
                self.assertEqual(out.count(b"\n"), 1)
                self.assertEqual(self.call_args(),
                                 [["-m", "0", "--messaging-list-sms", "-J"]]
                                 + [["-s", "%s/SMS/%d" % (MM, n), "-J"] for n in read])
                self.assertEqual(len(self.model()["sms"]), len(messages))   # nothing deleted

    # --- delSms ----------------------------------------------------------------

    def test_delete_removes_the_sms_through_its_modem(self):
        self.set_model(messages=[sms(3, "received"), sms(4, "received")])
        self.run_modem("delSms", MM + "/SMS/3", MODEM_BACKEND="mmcli")
        self.assertEqual(self.call_args(),
                         [["-L", "-J"], ["-m", MODEM0, "--messaging-delete-sms=" + MM + "/SMS/3"]])
        self.assertEqual([m["path"] for m in self.model()["sms"]], [MM + "/SMS/4"])

    def test_delete_refuses_anything_but_an_sms_path(self):
        handles = ["", "3", MM + "/SMS/", MM + "/SMS/3x", MM + "/SMS/3/../4", MM + "/SMS/-3",
                   MM + "/SMS/3\n", MM + "/Modem/0", "/org/freedesktop/ModemManager1/SMS 3",
                   "--messaging-delete-sms", os.path.join(self.dir, "x.json")]
        for handle in handles:
            with self.subTest(handle=handle):
                self.set_model(messages=[sms(3, "received")])
                self.assertTrue(self.run_modem("delSms", handle, status=1,
                                               MODEM_BACKEND="mmcli").stderr)
                self.assertEqual(self.call_args(), [])
                self.assertEqual(len(self.model()["sms"]), 1)

    # --- mmcli failing ---------------------------------------------------------

    def test_mmcli_failures_exit_1(self):
        received = [sms(3, "received")]
        cases = [  # name, failing operation, SMS on the modem, handler arguments,
                   # expected stdout (None: not checked), kinds of mmcli calls made
            ("listing modems", "list-modems", [], ["readSms"], EMPTY, ["list-modems"]),
            ("listing SMS", "list-sms", received, ["readSms"], EMPTY,
             ["list-modems", "list-sms"]),
            ("reading an SMS", "read", received, ["readSms"], EMPTY,
             ["list-modems", "list-sms", "read"]),
            ("deleting", "delete", received, ["delSms", MM + "/SMS/3"], None,
             ["list-modems", "delete"]),
            # nothing to send when creating fails; no unsent SMS left when sending fails
            ("creating", "create", [], ["sendSms", "+420111", "x"], None,
             ["list-modems", "create"]),
            ("sending", "send", [], ["sendSms", "+420111", "x"], None,
             ["list-modems", "create", "send", "delete"]),
        ]
        for name, failing, messages, args, stdout, kinds in cases:
            with self.subTest(name):
                self.set_model(messages=messages, fail=[failing])
                result = self.run_modem(*args, status=1, MODEM_BACKEND="mmcli")
                self.assertIn(b"fake failure", result.stderr)
                if stdout is not None:
                    self.assertEqual(json.loads(result.stdout), stdout)
                self.assertEqual([call_kind(a) for a in self.call_args()], kinds)
                if failing != "delete":
                    self.assertEqual(self.model()["sms"], messages)
                self.assertEqual(os.listdir(self.tmp), [])

    def test_send_exits_0_only_when_the_sms_went_out(self):
        # The notifier counts an SMS as sent on exit status 0 alone.
        cases = [  # name, failing operations, operations during which mmcli dies, status
            ("listing the modems fails", ["list-modems"], [], 1),
            ("mmcli dies creating the SMS", [], ["create"], 1),
            ("mmcli dies sending it", [], ["send"], 1),
            # Sent: the SMS left, only the clean-up failed.
            ("mmcli dies deleting the sent SMS", [], ["delete"], 0),
        ]
        for name, failing, crashing, status in cases:
            with self.subTest(name):
                self.set_model(fail=failing, crash=crashing)
                result = self.run_modem("sendSms", "+420111", "x", status=status, MODEM_BACKEND="mmcli")
                if status:
                    self.assertEqual(result.stdout, b"")
                    self.assertRegex(result.stderr, rb"(?m)^modemHandler: (sendSms: )?mmcli ")
                else:
                    self.assertEqual(result.stdout, ("sendSms: sent %s/SMS/50 to +420111\n" % MM).encode())
                    self.assertIn(b"could not delete", result.stderr)
                self.assertEqual(os.listdir(self.tmp), [])

        # mmcli that answers, with status 0, something other than the created SMS.
        with open(os.path.join(self.bin, "mmcli"), "w") as f:
            f.write("#!/bin/sh\necho 'successfully created new SMS'\n")
        result = self.run_modem("sendSms", "+420111", "x", status=1, MODEM_BACKEND="mmcli", MODEM_INDEX="0")
        self.assertEqual(result.stdout, b"")
        self.assertIn(b"mmcli did not name the created SMS", result.stderr)

    def test_unexpected_mmcli_output_is_a_failure(self):
        # mmcli answering with its human-readable text instead of JSON.
        script = "#!/bin/sh\necho 'Found 1 SMS messages:'\n"
        with open(os.path.join(self.bin, "mmcli"), "w") as f:
            f.write(script)
        result = self.run_modem("readSms", status=1, MODEM_BACKEND="mmcli", MODEM_INDEX="0")
        self.assertEqual(json.loads(result.stdout), EMPTY)
        self.assertIn(b"unexpected mmcli output", result.stderr)


if __name__ == "__main__":
    unittest.main()
