// Mail transport: one MIME mail per call, handed to the mail sender program
// (binFolder + "/ext/msmtp/msmtp") on its standard input.
#pragma once

#include <string>

// Sends `body` (an HTML document) to `recipient`. The subject is used in
// test-mail mode (test_send) and when it is not empty (the health notices);
// otherwise it is "Online Alarming". Returns when the mail sender has ended
// (it is stopped at CHILD_LIMIT, and at once when the service stops): true
// when it took the
// mail (exit status 0). Otherwise the console gets one line naming the
// recipient and the reason ("-> Mail to a@example.test failed: exit status
// 75: msmtp: ...") and it returns false, with the reason in `chyba` if given.
bool send_mail(const std::string& recipient, const std::string& body, const std::string& subject,
               std::string* chyba = nullptr);

// 50 characters from [0-9A-Za-z], for the multipart boundary.
std::string random_string();

// The text encoded as quoted-printable: line breaks stay, no encoded line
// longer than 76 characters, "=" and bytes outside printable ASCII as =XX.
std::string quoted_printable(const std::string& text);

// The test mail of option -t: sent to test_user with subject "Testing email.".
// True (and "Test mail sent to <address>") when the mail sender took it.
bool posli_testovaci_mail();

// Address of the product's web site linked from the test mail.
extern const char* const WEB_SITE;
