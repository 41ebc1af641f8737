#include "tervana.h"

#include "sms/link.h"  // UP sms
