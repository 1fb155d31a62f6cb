// Sleepable read-copy-update: readers may sleep inside their section; an updater waits for every
// reader that might have seen the old state before it frees it.
#pragma once
#include <norvo/types.h>
#include <norvo/mutex.h>
#include <asm/atomic.h>

struct srcu_struct {
	unsigned long completed; // low bit: the counter new readers enter on
	atomic_t c[2];
	struct mutex mutex; // one grace period at a time
};

extern "C" {
int init_srcu_struct(struct srcu_struct *sp);
int srcu_read_lock(struct srcu_struct *sp);
void srcu_read_unlock(struct srcu_struct *sp, int idx);
void synchronize_srcu(struct srcu_struct *sp);
}
