/*
 * Adds ssize_t as long, 32 bits wide on this target.
 */
#ifndef NORVO_GCRYPT_SYS_TYPES_H
#define NORVO_GCRYPT_SYS_TYPES_H
#include <stddef.h>
#include <stdint.h>
typedef long ssize_t;
#endif
