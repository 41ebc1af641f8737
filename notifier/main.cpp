/*
 * Entry point: calls use_one_malloc_arena, then returns sluzba_main's result.
 */
#include "../knihovny/pamet.h"
#include "sluzba.h"

int main(int argc, char** argv) {
    use_one_malloc_arena();
    return sluzba_main(argc, argv);
}
