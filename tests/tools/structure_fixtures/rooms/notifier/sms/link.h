#pragma once
#include "../../knihovny/thread3.h"
#include "../health/health.h"
