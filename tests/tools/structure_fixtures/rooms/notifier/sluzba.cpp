// The service room: it may include every room below it.
#include "sluzba.h"

#include <string>

#include "../knihovny/buzeni.h"
#include "control/fcgi.h"
#include "deliveries.h"
#include "mail/alarm_mail.h"
#include "extra.h"  // NO ROOM
#include "tervana.h"

int main() { return 0; }
