/* Nothing of stdio reaches the kernel: the MPI sources include it by habit. */
#ifndef NORVO_GCRYPT_STDIO_H
#define NORVO_GCRYPT_STDIO_H
#include <stddef.h>
#include <stdarg.h>
#endif
