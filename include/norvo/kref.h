// Reference counts with a release callback, embedded in the object they count.
//
// The count starts at 1 (the creator's reference). Whoever drops it to 0 calls release, exactly
// once; after that the object is gone and nobody may touch the kref again. A get therefore needs
// a reference already held (or a lock that keeps the object from reaching 0): one that finds the
// count at 0 or below is reported once.
#pragma once
#include <norvo/atomic.h>
#include <norvo/bug.h>

struct kref {
	atomic_t refcount;
};

static inline void kref_init(struct kref *kref)
{
	atomic_set(&kref->refcount, 1);
}

static inline void kref_get(struct kref *kref)
{
	// A result of 1 or less means the count was not positive: the object may already be released.
	WARN_ON_ONCE(atomic_inc_return(&kref->refcount) < 2);
}

// Drops one reference; the last one calls release. Returns 1 when release was called.
static inline int kref_put(struct kref *kref, void (*release)(struct kref *kref))
{
	if (atomic_dec_and_test(&kref->refcount)) {
		release(kref);
		return 1;
	}
	return 0;
}
