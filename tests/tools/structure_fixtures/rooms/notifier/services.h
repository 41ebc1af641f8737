#pragma once
#include "tervana.h"
