/*
 * Writes one error line, tagged with the calling thread, through the console and flushes it at
 * once.
 */
#include "debugerror.h"

#include <pthread.h>

#include "konzole.h"

void DumpError(const std::string& message) {
    vypis() << "ERROR: " << message << " , in thread " << static_cast<unsigned long>(pthread_self())
            << "\n";
    vypis_flush();
}

void DumpError(const std::string& message, int) { DumpError(message); }
