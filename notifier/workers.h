// The three worker threads, created and started at start-up in this order:
// control endpoint, mail, SMS. Owned by the main thread.
#pragma once

#include "control/fcgi.h"
#include "mail/vlakno_m.h"
#include "sms/vlakno_s.h"

extern MyThreadFCGI* th_fcgi;
extern MyThread* th;
extern MyThread2* th2;
