// Mount namespaces: what the namespace set needs to copy and drop a task's mount tree.
#pragma once
#include <norvo/types.h>

struct mnt_namespace;
struct user_namespace;
struct fs_struct;

extern "C" {
struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns,
				  struct user_namespace *user_ns, struct fs_struct *new_fs);
void put_mnt_ns(struct mnt_namespace *ns);
}
