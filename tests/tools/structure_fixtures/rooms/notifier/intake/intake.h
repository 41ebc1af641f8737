#pragma once
#include "../services.h"
#include "../control/fcgi.h"  // UP control
/* #include "../sluzba.h" in a comment is no include */
