#pragma once
#include "thread3.h"
#include "../notifier/tervana.h"  // UP core
