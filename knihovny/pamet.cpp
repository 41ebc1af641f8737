#include "pamet.h"

#include <malloc.h>

void vrat_volnou_pamet() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}
