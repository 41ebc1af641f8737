#pragma once
#include "knihovny/thread3.h"
