// The areas of kernel memory that /proc/kcore shows.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>

enum kcore_type {
	KCORE_TEXT = 0,
	KCORE_VMALLOC = 1,
	KCORE_RAM = 2,
	KCORE_VMEMMAP = 3,
	KCORE_OTHER = 4,
};

struct kcore_list {
	struct list_head list;
	unsigned long addr;
	size_t size;
	int type;
};

extern "C" {
// Appends an area (the record stays the caller's).
void kclist_add(struct kcore_list *new_, void *addr, size_t size, int type);
}
