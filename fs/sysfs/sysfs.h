// What the pieces of sysfs share among themselves.
#pragma once

#include <norvo/sysfs.h>
#include <norvo/kobject.h>
#include <norvo/spinlock.h>

extern "C" {
extern spinlock_t sysfs_symlink_target_lock;
}
