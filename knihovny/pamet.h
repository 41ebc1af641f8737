// Giving memory back to the system.
#pragma once

// Gives the free memory that the allocator keeps back to the system. glibc
// keeps what a big piece of work freed (a parsed history answer, its console
// text, full queues) in its heaps for reuse and gives back only a free end of
// a heap; a long-running service that saw one flood of records would hold
// that much for the rest of its run. Safe from any thread; costs a walk over
// the free lists, so it belongs after a pass of work, not inside one.
void vrat_volnou_pamet();

// Makes every thread allocate from the one main heap. By default glibc gives
// threads heaps of their own, and vrat_volnou_pamet cannot shrink the free
// end of those: after a flood the workers' and the journal writer's heaps
// held 4 to 5 MB each, free but resident, for good. The service's threads
// allocate little next to their work (a child process, a commit), so sharing
// one heap costs nothing measurable. Call first in main, before any thread
// starts.
void use_one_malloc_arena();
