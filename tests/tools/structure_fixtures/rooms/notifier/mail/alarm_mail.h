#pragma once
#include "../deliveries.h"
#include "../journal/journal.h"
#include "../tervana.h"
