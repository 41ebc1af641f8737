#pragma once
#include "../delivery.h"
#include "../health/health.h"
#include "knihovny/thread3.h"
