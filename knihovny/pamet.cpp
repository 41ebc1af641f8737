/*
 * Thin glibc allocator calls; other C libraries get no-ops.
 */
#include "pamet.h"

#include <malloc.h>

void vrat_volnou_pamet() {
#ifdef __GLIBC__
    // Pad 0 leaves no free space untrimmed at the heap top.
    malloc_trim(0);
#endif
}

void use_one_malloc_arena() {
#ifdef __GLIBC__
    mallopt(M_ARENA_MAX, 1);
#endif
}
