// Alarm intake: decoding the server's alarm records, routing new events into
// the notification queues, and the history query.
#pragma once

#include <string>

// Decodes one document {"d":[records]} from the history query or the line
// link: completes each record from its definition, routes new events and
// advances the history cursor. Writes its console lines and flushes them.
void json_parse(const std::string& dokument);

// Routes the current event `alarm_tag` (its state is `stat`) into the mail and
// SMS queues as its definition asks, and keeps the wait list.
void uloz_alarm(int stat);
void uloz_alarm_wait_ack(int alarm_id, int stat);

// Re-send scan of the wait list, run by the main loop's re-send check: lists
// every entry and puts an activation whose interval has run out into
// `fronta_sms` again; an entry leaves the list once its re-sends reach
// `resend_max_quantity`. Pauses the workers (`thr_lock`) for the whole scan.
// Writes its console lines and flushes them.
void kontrola_wait_for_ack();

// History query over HTTPS. priprav_https() makes the one handle used for the
// whole run; dotaz_historie() makes one request from the cursor and decodes
// the answer; uvolni_https() releases the handle at shutdown.
void priprav_https();
void dotaz_historie();
void uvolni_https();
