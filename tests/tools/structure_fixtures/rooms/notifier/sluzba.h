#pragma once
#include "services.h"
