/*
 * Tests the mail module: quoted-printable encoding of the HTML body, the random strings, and
 * send_mail and posli_testovaci_mail, which compose a MIME message and hand it to an msmtp program
 * under binFolder. The SendMail fixture points binFolder at a temporary directory and puts a
 * recording script where msmtp is expected. Each test then reads back, as files numbered by call,
 * the arguments and standard input the sender got. decode_qp undoes the encoding so a sent body
 * can be compared with what went in.
 */
#include "notifier/mail/mail.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "notifier/tervana.h"
#include "testutil.h"

namespace {

// Reverses the transfer encoding, as a mail client does.
std::string decode_qp(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // An "=" followed by a newline is dropped together with it. Any other "=" takes the next
        // two characters as hex, so "=3D" gives "=" and "=C4" gives byte 0xC4.
        if (s[i] != '=') {
            out += s[i];
        } else if (i + 1 < s.size() && s[i + 1] == '\n') {
            i += 1;  // soft line break
        } else {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
    }
    return out;
}

TEST(QuotedPrintable, EncodesAndWraps) {
    // Each case pairs an input with its exact output. "=" becomes =3D, and spaces and tabs stay
    // except at a line end. Bytes outside ASCII and CR become uppercase hex escapes. Lines wrap
    // with "=\n" after 75 characters, so 80 x's split 75 + 5. In the last case, 74 x's plus the
    // three-character "=3D" would make 77, past 76, so the break comes first.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"<table border=1>", "<table border=3D1>"},
        {"a b\tc", "a b\tc"},
        {"trailing \nTab\t", "trailing=20\nTab=09"},
        {"\xC4\x8C" "erpac\xC3\xAD", "=C4=8Cerpac=C3=AD"},
        {"cr\r\n", "cr=0D\n"},
        {std::string(80, 'x'), std::string(75, 'x') + "=\n" + std::string(5, 'x')},
        // An escape is never split by a soft break.
        {std::string(74, 'x') + "=", std::string(74, 'x') + "=\n=3D"},
    };
    for (const Case& c : cases) EXPECT_EQ(quoted_printable(c.in), c.out) << c.in;
}

TEST(QuotedPrintable, LongLinesComeBackWhole) {
    std::string html = "<html><style>";
    // 300 repeats of a rule with spaces, a two-byte UTF-8 letter, "=", quotes and shell characters
    // make one line far past 76 characters, forcing many soft breaks.
    for (int i = 0; i < 300; i++) html += "td{padding:18px;color:#666} \xC5\xA1=\"$`\\ ";
    html += "</style>\n<p>x</p>\n";
    std::string encoded = quoted_printable(html);
    size_t start = 0;
    while (start < encoded.size()) {
        size_t end = encoded.find('\n', start);
        if (end == std::string::npos) end = encoded.size();
        // end - start leaves out the newline but counts the "=" of a soft break, so 76 is the
        // whole encoded line.
        EXPECT_LE(end - start, 76u);
        start = end + 1;
    }
    // Decoding must give back the input byte for byte, so no soft break may split an escape or
    // lose a character.
    EXPECT_EQ(decode_qp(encoded), html);
}

TEST(RandomString, FiftyCharactersFromTheAlphabet) {
    std::set<std::string> seen;
    // Twenty draws must each be 50 alphanumeric characters, and the set must end with 20 entries,
    // so no two draws repeat.
    for (int i = 0; i < 20; i++) {
        std::string s = random_string();
        ASSERT_EQ(s.size(), 50u);
        EXPECT_EQ(s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
                  std::string::npos);
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 20u);
}

// A mail sender that records its arguments and its standard input.
class SendMail : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        reset_state();
        dir = temp_dir();
        binFolder = dir;
        // The recording program leaves args<n> and input<n> in dir for the n-th call, read back by
        // mail(n).
        recording_program(dir + "/ext/msmtp/msmtp", dir);
        msmtp_conf_file = dir + "/msmtp.conf";
        mail_from = "alarm@example.test";
    }
    std::string mail(int n) { return read_file(dir + "/input" + std::to_string(n)); }
    // Puts in place of the sender one that records the mail like the usual
    // one and then does `konec` (writes its error lines, exits non-zero...).
    void failing_sender(const std::string& konec) {
        recording_program(dir + "/recorder", dir);
        // The script first calls the recorder with the same arguments, so args and input are still
        // recorded, then runs konec as its last lines, whose exit status or signal ends the
        // script.
        write_file(dir + "/ext/msmtp/msmtp", "#!/bin/sh\n'" + dir + "/recorder' \"$@\"\n" + konec + "\n");
    }
};

TEST_F(SendMail, ComposesTheMessageAndStartsTheSender) {
    // The body carries shell characters to show they reach only standard input, unchanged, while
    // the sender's arguments stay fixed.
    const std::string body = "<p class=\"x\">$HOME `id` \\n ; rm -rf /</p>\n<p>\xC5\xBElut\xC3\xBD</p>";
    bool odeslan = false;
    std::string out = capture_stdout([&] { odeslan = send_mail("ops@example.test", body, ""); });
    EXPECT_TRUE(odeslan);
    EXPECT_EQ(out.find("failed"), std::string::npos) << out;
    EXPECT_EQ(read_file(dir + "/args0"), "-C\n" + msmtp_conf_file + "\n-a\ntervana\n-t\n");
    std::string m = mail(0);
    size_t b = m.find("boundary=\"_");
    ASSERT_NE(b, std::string::npos);
    // b + 10 skips `boundary="`, leaving a 51-character value that starts with "_". The closing
    // quote and newline at b + 61 pin that length.
    std::string boundary = m.substr(b + 10, 51);
    EXPECT_EQ(m.substr(b + 61, 2), "\"\n");
    std::string expected_head =
        "From: alarm@example.test\n"
        "To: ops@example.test\n"
        "User-Agent: Tervana mailer\n"
        "MIME-Version: 1.0\n"
        "Subject: Online Alarming\n"
        "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\n"
        "\n"
        "--" + boundary + "\n"
        "Content-Type: text/html; charset=UTF-8\n"
        "Content-Transfer-Encoding: quoted-printable\n"
        "Content-Disposition: inline\n"
        "\n";
    ASSERT_EQ(m.substr(0, expected_head.size()), expected_head);
    std::string tail = "\n--" + boundary + "--\n";
    ASSERT_EQ(m.substr(m.size() - tail.size()), tail);
    // Whatever lies between the part headers and the closing boundary is the quoted-printable
    // body.
    std::string encoded = m.substr(expected_head.size(), m.size() - expected_head.size() - tail.size());
    EXPECT_EQ(decode_qp(encoded), body);

    // rfind(..., 0) == 0 checks that stdout starts with the log: a header line, the sender, the
    // full message, then the command line run.
    EXPECT_EQ(out.rfind("Alarm email\nFrom: alarm@example.test\n" + m + dir + "/ext/msmtp/msmtp -C " +
                            msmtp_conf_file + " -a tervana -t\n",
                        0),
              0u)
        << out;

    // A second mail has a boundary of its own.
    capture_stdout([&] { send_mail("ops@example.test", "x", ""); });
    // The first boundary is absent from the second mail, so each message gets a new one.
    EXPECT_EQ(mail(1).find(boundary), std::string::npos);
}

TEST_F(SendMail, SubjectFollowsTheTestSwitch) {
    // With test_send set, the third argument becomes the Subject as given, even when empty.
    test_send = true;
    capture_stdout([&] { send_mail("a@example.test", "x", "Testing email."); });
    capture_stdout([&] { send_mail("a@example.test", "x", ""); });
    EXPECT_NE(mail(0).find("\nSubject: Testing email.\n"), std::string::npos);
    EXPECT_NE(mail(1).find("\nSubject: \n"), std::string::npos);
}

TEST_F(SendMail, LineBreaksInAddressesAreRefused) {
    struct Case {
        std::string to, from;
    } cases[] = {{"a@example.test\nBcc: x@example.test", "alarm@example.test"},
                 {"a@example.test\r", "alarm@example.test"},
                 {"a@example.test", "alarm@example.test\nBcc: x@example.test"}};
    // A newline in either address or a CR in the recipient must be refused with the same message
    // and a false result.
    for (const Case& c : cases) {
        mail_from = c.from;
        bool odeslan = true;
        std::string out = capture_stdout([&] { odeslan = send_mail(c.to, "x", ""); });
        EXPECT_NE(out.find("Mail not sent: the sender or recipient address holds a line break\n"),
                  std::string::npos);
        EXPECT_FALSE(odeslan);
    }
    // No input0 after all three cases means the sender was never started.
    EXPECT_FALSE(std::filesystem::exists(dir + "/input0"));
}

// A sender that does not take the mail: one line with the recipient and the
// reason (the sender's closing summary and the line before it), and the
// caller learns it.
TEST_F(SendMail, FailedSenderIsReportedWithItsReason) {
    struct Case {
        std::string konec, duvod;
        bool predano;  // the sender was started and got the mail
    } cases[] = {
        {"echo 'msmtp: cannot connect to 127.0.0.1, port 2525: Connection refused' >&2\n"
         "echo 'msmtp: could not send mail (account tervana from /etc/tervana/msmtp.conf)' >&2\nexit 75",
         "exit status 75: msmtp: cannot connect to 127.0.0.1, port 2525: Connection refused; "
         "msmtp: could not send mail (account tervana from /etc/tervana/msmtp.conf)",
         true},
        {"exit 1", "exit status 1", true},
        {"kill -KILL $$", "killed by signal 9 (SIGKILL)", true},
        {"", "cannot start <sender>: No such file or directory", false},
    };
    for (Case c : cases) {
        // Re-running SetUp resets state and puts back the recording sender that an earlier case
        // replaced or deleted.
        SetUp();
        if (c.predano) {
            failing_sender(c.konec);
        } else {
            std::filesystem::remove(dir + "/ext/msmtp/msmtp");
            // 8 is the length of "<sender>". The expected reason names the full path the program
            // was looked for at.
            c.duvod.replace(c.duvod.find("<sender>"), 8, dir + "/ext/msmtp/msmtp");
        }
        bool odeslan = true;
        testing::internal::CaptureStderr();
        std::string out = capture_stdout([&] { odeslan = send_mail("anna@example.test", "x", ""); });
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(odeslan) << c.duvod;
        EXPECT_NE(out.find("\n-> Mail to anna@example.test failed: " + c.duvod + "\n"), std::string::npos) << out;
        // input0 exists only when the sender was started and read the mail.
        EXPECT_EQ(std::filesystem::exists(dir + "/input0"), c.predano);
    }
}

TEST_F(SendMail, TestMailBody) {
    test_send = true;
    test_user = "me@example.test";
    bool odeslan = false;
    // posli_testovaci_mail sends to test_user and prints its own leading line before the usual
    // log.
    std::string out = capture_stdout([&] { odeslan = posli_testovaci_mail(); });
    EXPECT_TRUE(odeslan);
    EXPECT_EQ(out.rfind("Posilam testovaci mail...\nAlarm email\n", 0), 0u);
    EXPECT_NE(out.find("\nTest mail sent to me@example.test\n"), std::string::npos) << out;
    std::string m = mail(0);
    EXPECT_NE(m.find("\nTo: me@example.test\n"), std::string::npos);
    EXPECT_NE(m.find("\nSubject: Testing email.\n"), std::string::npos);
    // "=3D" is the encoded "=" of href=, so the HTML is checked in its transfer-encoded form.
    EXPECT_NE(m.find("\n<center><h1>Testing mail from Tervana.</h1><BR><a href=3D\""), std::string::npos) << m;

    // The same test mail with a sender that exits 78 after one error line must return false, log
    // the reason and skip the success line.
    failing_sender("echo 'msmtp: account tervana not found' >&2; exit 78");
    out = capture_stdout([&] { odeslan = posli_testovaci_mail(); });
    EXPECT_FALSE(odeslan);
    EXPECT_NE(out.find("\n-> Mail to me@example.test failed: exit status 78: msmtp: account tervana not found\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Test mail sent"), std::string::npos) << out;
}

}  // namespace
