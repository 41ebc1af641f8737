#pragma once
#include "../../knihovny/thread3.h"
#include "../sms/link.h"
#include "../intake/intake.h"
#include "status_assets.h"  // generated in the build folder: not in the tree
