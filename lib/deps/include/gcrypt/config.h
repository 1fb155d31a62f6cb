/* The configuration libgcrypt's MPI sources expect from their configure script, for a 32-bit x86
 * kernel build: generic C limb routines, no secure memory, no C library. */
#ifndef NORVO_GCRYPT_CONFIG_H
#define NORVO_GCRYPT_CONFIG_H
#define _GCRYPT_CONFIG_H_INCLUDED 1
#define _GCRYPT_IN_LIBGCRYPT 1
#define SIZEOF_UNSIGNED_INT 4
#define SIZEOF_UNSIGNED_LONG 4
#define SIZEOF_UNSIGNED_LONG_LONG 8
#define SIZEOF_UNSIGNED_SHORT 2
#define SIZEOF_UINT64_T 8
#define SIZEOF_VOID_P 4
#define HAVE_U64 1
#define HAVE_UINT64_T 1
#define HAVE_STDINT_H 1
#define NO_ASM 1
#define GCRYPT_NO_DEPRECATED 1

/* Every source includes this first; the allocation and logging hooks come with it, before
 * src/mpi.h could pull in the library's own g10lib.h. */
#include "g10lib.h"
#endif
