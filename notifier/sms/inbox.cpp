/*
 * Reads the SMS the modem has received one at a time on the inbox thread, deletes each from the
 * modem, and carries out only those whose key is new, after recording that key in ReceivedKeys and
 * the journal. ReceivedKeys is a bounded set that remembers insertion order, so the oldest key is
 * forgotten first. ExecuteThread alternates a pass with sending the waiting acknowledgements, and
 * sleeps only when a pass did not stop at MAX_PER_PASS. Failed deletes are tracked across passes
 * and reported to the health.
 */
#include "inbox.h"

#include "../../knihovny/generalfce.h"
#include "../../knihovny/konzole.h"
#include "../health/health.h"
#include "../journal/journal.h"
#include "../tervana.h"
#include "modem.h"
#include "prikazy.h"

void ReceivedKeys::add(const std::string& key) {
    // A duplicate key is ignored, so it keeps its old place in the order. With max_ 3, adding a
    // fourth new key evicts the first one added.
    if (!keys_.insert(key).second) return;
    order_.push_back(key);
    while (order_.size() > max_) {
        keys_.erase(order_.front());
        order_.pop_front();
    }
}

SmsInbox::SmsInbox(const std::atomic<bool>& stop, Services& services, PendingAcks& acks)
    : stop_(stop), services_(services), acks_(acks), keys_(JOURNAL_RECEIVED_KEYS) {}

void SmsInbox::resume(const std::vector<std::string>& keys) {
    for (const std::string& k : keys) keys_.add(k);
}

bool SmsInbox::pass() {
    vypis() << "\t-->Thread sms: Cteni SMS\n";
    vypis_flush();
    for (int n = 0; n < MAX_PER_PASS; n++) {
        if (stop_) return false;
        RunResult run;
        const int64_t read_start = ted();
        const std::string answer = readSms(&run);
        services_.health.loop_pass(THREAD_INBOX);
        if (run.outcome == RunResult::stopped) return false;
        services_.health.modem(run.ok(), read_start);
        PrijataSms sms;
        if (!rozeber_sms(answer, sms)) {
            // An inbox read as empty holds no message that cannot be deleted.
            if (run.ok() && delete_failing_since_ != 0) {
                delete_failing_since_ = 0;
                failing_key_.clear();
                services_.health.sms_delete(0);
            }
            return false;
        }
        const std::string key = klic_sms(sms);
        // A known key is a message carried out before whose delete failed: only its delete is
        // tried again.
        const bool known = keys_.contains(key);
        if (!known) {
            zaznamenej_sms(sms);
            vypis() << "\tClearing SMS..... \n";
            vypis_flush();
        }
        // The SMS leaves the modem before it is judged, whoever sent it.
        const int64_t del_start = ted();
        const RunResult del = delSms(sms.path);
        services_.health.loop_pass(THREAD_INBOX);
        // Only a handler that exited counts as the modem answering, whatever its status; a stopped
        // run is not counted at all.
        if (del.outcome != RunResult::stopped) services_.health.modem(del.outcome == RunResult::exited, del_start);
        const bool deleted = del.ok();
        if (deleted) {
            delete_failing_since_ = 0;
            failing_key_.clear();
        } else if (del.outcome != RunResult::stopped) {
            // Keeps the start of the first failure in a series: failures at 100 and 105 leave 100.
            if (delete_failing_since_ == 0) delete_failing_since_ = del_start;
            // The console line is written once per failing message, not at each retry.
            if (key != failing_key_) {
                failing_key_ = key;
                vypis() << "SMS from " << sms.from << " (" << sms.path << ") could not be deleted from the modem: "
                        << del.popis() << "; it is tried again and not carried out again\n";
                vypis_flush();
            }
        }
        services_.health.sms_delete(delete_failing_since_);
        if (!known) {
            // The key is recorded, in memory and in the journal, before the command runs.
            keys_.add(key);
            services_.journal.received_key(key);
            posud_sms(services_, acks_, sms);
        }
        // Not deleted, the same message would be read again at once: the
        // next pass tries its delete again.
        if (!deleted) return false;
    }
    return true;
}

void SmsInbox::ExecuteThread() {
    while (!stop_) {
        bool more = false;
        // A skipped pass is no progress.
        if (!thr_lock) {
            bez_vyjimek("SMS inbox", [&] {
                more = pass();
                // Acknowledgements go out after every pass, including one that ended early.
                acks_.send_waiting(services_.journal);
            });
            services_.health.loop_pass(THREAD_INBOX);
        }
        if (!more) spi_do_konce(PAUSE_MS, stop_);
    }
    vypis() << "SMS inbox reader ends\n";
    vypis_flush();
}
