// Error numbers carried in pointers: the top MAX_ERRNO addresses are never valid objects.
#pragma once
#include <norvo/errno.h>
#include <norvo/types.h>

// Lets one pointer result carry either an object or a negative error number: ERR_PTR encodes the
// number, IS_ERR recognizes it by an unsigned compare and PTR_ERR reads it back.
#define IS_ERR_VALUE(x) unlikely((unsigned long)(void *)(x) >= (unsigned long)-MAX_ERRNO)

static __always_inline void *ERR_PTR(long error) { return (void *)error; }
static __always_inline long PTR_ERR(const void *ptr) { return (long)ptr; }
static __always_inline bool IS_ERR(const void *ptr) { return IS_ERR_VALUE((unsigned long)ptr); }
static __always_inline bool IS_ERR_OR_NULL(const void *ptr) { return !ptr || IS_ERR(ptr); }
static __always_inline void *ERR_CAST(const void *ptr) { return (void *)ptr; }
// NULL is not an error here and gives 0, like a valid pointer.
static __always_inline int PTR_ERR_OR_ZERO(const void *ptr) { return IS_ERR(ptr) ? (int)PTR_ERR(ptr) : 0; }
