#pragma once
#include "journal/journal.h"
  #  include   "mail/alarm_mail.h"  // UP mail
