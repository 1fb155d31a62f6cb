/* The linked libraries are built to take their memory from caller-supplied allocators; nothing of
 * the C library's allocation is available. */
#ifndef NORVO_DEPS_STDLIB_H
#define NORVO_DEPS_STDLIB_H
#include <stddef.h>
#endif
