// The profiler's hit pages and the pieces of it its tests drive directly.
#pragma once
#include <norvo/types.h>

struct file;

// A hit page is a hash table of NR_PROFILE_GRP groups of PROFILE_GRPSZ records.
struct profile_hit {
	u32 pc, hits;
};
static_assert(sizeof(struct profile_hit) == 8);

#define PROFILE_GRPSHIFT 3
#define PROFILE_GRPSZ (1 << PROFILE_GRPSHIFT)
#define NR_PROFILE_HIT (PAGE_SIZE / sizeof(struct profile_hit))
#define NR_PROFILE_GRP (NR_PROFILE_HIT / PROFILE_GRPSZ)

extern "C" {
unsigned long profile_clamp_shift(long shift, unsigned long text_size);
unsigned long profile_bucket(unsigned long pc);
void profile_flip_buffers(void);
int profile_alloc_cpu_pages(int cpu);
void profile_free_all_cpu_pages(void);
ssize_t read_profile(struct file *file, char __user *buf, size_t count, loff_t *ppos);
ssize_t write_profile(struct file *file, const char __user *buf, size_t count, loff_t *ppos);
}
