#include <gtest/gtest.h>

#include <functional>

#include "knihovny/generalfce.h"
#include "notifier/mail/alarm_mail.h"
#include "notifier/sms/sms.h"
#include "notifier/tervana.h"
#include "notifier/workers.h"
#include "test_services.h"
#include "testutil.h"

namespace {

// Starts a worker on a dispatch object of its own as start-up does, asks it
// to stop and deletes it.
template <class W, class Dispatch>
void spust_a_ukonci(const std::function<void()>& mezitim = [] {}) {
    TestServices sluzby;
    Dispatch dispatch(sluzby.services);
    W* w = new W(sluzby.services, dispatch);
    w->NastavUkonceni(&konec);
    ASSERT_EQ(w->Start(0), 0);
    mezitim();
    konec = true;
    delete w;
}

int zverejneny_limit() {
    MutexLock lock(data_mutex);
    return smspeermin;
}

}  // namespace

// The control-endpoint worker is tested on a free port with the endpoint's
// own tests; here it would bind the service's fixed port.
TEST(Workers, EndOnKonecWithTheirFarewell) {
    struct Case {
        const char* jmeno;
        void (*beh)();
        std::string ocekavany;
    } cases[] = {
        {"mail", [] { spust_a_ukonci<MyThread, MailDispatcher>(); }, "Koncim Vlakno mail.........\n"},
    };
    for (const Case& c : cases) {
        reset_state();
        EXPECT_EQ(capture_stdout(c.beh), c.ocekavany) << c.jmeno;
    }
}

TEST(Workers, SmsWorkerReadsTheSettingsBeforeItsFarewell) {
    reset_state();
    system_setting = temp_dir() + "/settings.json";
    write_file(system_setting, R"({"modem": {"smspeermin": 7}})");
    const std::string cyklus = "Nacitam settings.json\nSMS Setting:  SMS peer minut = 7; \n";
    std::string out = capture_stdout([] {
        spust_a_ukonci<MyThread2, SmsDispatcher>([] {
            while (zverejneny_limit() != 7) MySleep(0, 1000 * 1000);
        });
    });
    EXPECT_EQ(out.compare(0, cyklus.size(), cyklus), 0) << out;
    const std::string sbohem = "Koncim Vlakno sms.........\n";
    ASSERT_GE(out.size(), sbohem.size());
    EXPECT_EQ(out.substr(out.size() - sbohem.size()), sbohem);
}
