#pragma once
#include "../delivery.h"
#include "../journal/journal.h"  // UP journal
