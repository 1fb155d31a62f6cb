// What the firmware loader shares with its tests.
#pragma once

#include <norvo/types.h>

struct notifier_block;

// The largest image the loader takes, from a file or from user space: it must fit the vmalloc
// space with room to spare, and it keeps page counts and sizes far from any wrap.
constexpr size_t fw_max_size = 64u << 20;

extern "C" {
extern int loading_timeout;
// The user-space wait for a timeout of `seconds` (0 or less: no limit), in jiffies.
long fw_loading_wait_jiffies(int seconds);
// Whether bytes [offset, offset + count) lie within fw_max_size.
bool fw_range_ok(loff_t offset, size_t count);
int fw_pm_notify(struct notifier_block *nb, unsigned long mode, void *unused);
// The reboot notifier: aborts every pending user-space load.
int fw_shutdown_notify(struct notifier_block *nb, unsigned long code, void *unused);
}
