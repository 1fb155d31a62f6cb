// Shared memory: files of the internal tmpfs mount behind shared anonymous mappings.
#pragma once
#include <norvo/fs.h>
#include <norvo/mm_types.h>

extern "C" {
struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags);
int shmem_zero_setup(struct vm_area_struct *vma);
bool shmem_mapping(struct address_space *mapping);
}
