// The kernel's own /proc/sys tables: the base directories "kernel", "vm", "fs", "debug" and "dev"
// with the entries whose variables exist, and the tables that subsystems keep beside their code
// (scheduler, pid namespace, random pool, user-mode helper), registered once at start-up.
#include <norvo/sysctl.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/ratelimit.h>
#include <norvo/panic.h>
#include <norvo/pid.h>
#include <norvo/pid_namespace.h>
#include <norvo/sched.h>
#include <norvo/uidgid.h>
#include <norvo/mm.h>
#include <norvo/writeback.h>
#include <norvo/fdtable.h>
#include <norvo/random.h>
#include <norvo/umh.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/fs.h>
#include <norvo/dcache.h>
#include <norvo/pipe_fs_i.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/sysrq.h>
#include <norvo/module.h>
#include "sched/sched.h"

// Binds names under /proc/sys to kernel variables and hands the result to the sysctl core at boot.
// Each leaf entry pairs a variable with its size, its access mode and the handler that converts
// between the variable and text; directory entries point at a child table instead. sysctl_init
// registers the base tree first, then attaches the tables defined elsewhere by path. After that,
// control comes in through the handlers, which read the limits below through the pointers in
// extra1 and extra2.
static int zero;
// These limits are shared between entries and read through a pointer at each write, so changing
// one moves the range of every entry that points to it. They must stay int, the type
// proc_dointvec_minmax reads them as. Both ends are inclusive: with zero and two, writing 2 is
// stored, while 3 gives -EINVAL and leaves the old value.
static int two = 2;
static int hundred = 100;
static int minus_one = -1;
static int one = 1;
// The largest 16-bit id: 65535 is accepted for overflowuid and overflowgid, 65536 is refused.
static int uid_max_val = 65535;
// Shown read-only; the tables want writable data pointers.
static int ngroups_max = NGROUPS_MAX;
// A variable holding the constant, because .data needs an address; mode 0444 keeps it for display.
static int cap_last_cap = CAP_LAST_CAP;
// A table keeps at least its embedded 32 descriptors; the top is the largest multiple of 32
// whose array of file pointers still has a size that a 32-bit byte count can hold.
static int nr_open_min = 32;
// Equals 2^30 - 32. With four-byte pointers the array takes 4294967168 bytes, just under 2^32; 32
// descriptors more would make exactly 2^32 and wrap to 0.
static int nr_open_max = 1073741792;

// No length goes along with a table, so the empty last entry marks its end and new entries belong
// before it. maxlen also sets the element count: printk has 4 * sizeof(int), hence four numbers,
// and writing "7 4" changes the first two and keeps the rest. printk_ratelimit is seconds in text
// but jiffies in the variable, so 5 is stored as 5 * HZ. modules_disabled has 1 as both limits, so
// a write can set it but not clear it.
static struct ctl_table kern_table[] = {
	{ .procname = "panic", .data = &panic_timeout, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec },
	{ .procname = "sysctl_writes_strict", .data = &sysctl_writes_strict, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &minus_one,
	  .extra2 = &one },
	{ .procname = "threads-max", .data = &max_threads, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec },
	{ .procname = "overflowuid", .data = &overflowuid, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &uid_max_val },
	{ .procname = "overflowgid", .data = &overflowgid, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &uid_max_val },
	{ .procname = "pid_max", .data = &pid_max, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax, .extra1 = &pid_max_min, .extra2 = &pid_max_max },
	{ .procname = "panic_on_oops", .data = &panic_on_oops, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec },
	{ .procname = "printk", .data = &console_printk, .maxlen = 4 * sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec },
	{ .procname = "printk_ratelimit", .data = &printk_ratelimit_state.interval,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_jiffies },
	{ .procname = "printk_ratelimit_burst", .data = &printk_ratelimit_state.burst,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec },
	{ .procname = "kptr_restrict", .data = &kptr_restrict, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &two },
	{ .procname = "randomize_va_space", .data = &randomize_va_space, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec },
	{ .procname = "modules_disabled", .data = &modules_disabled, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &one, .extra2 = &one },
	{ .procname = "sysrq", .data = &sysrq_enabled, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = sysrq_sysctl_handler },
	{ .procname = "ngroups_max", .data = &ngroups_max, .maxlen = sizeof(int), .mode = 0444,
	  .proc_handler = proc_dointvec },
	{ .procname = "cap_last_cap", .data = &cap_last_cap, .maxlen = sizeof(int), .mode = 0444,
	  .proc_handler = proc_dointvec },
	{},
};

// max_map_count has no extra2: the upper check is skipped and the range of int is the only
// ceiling. Both dirty ratios accept 0 through 100.
static struct ctl_table vm_table[] = {
	{ .procname = "overcommit_memory", .data = &sysctl_overcommit_memory,
	  .maxlen = sizeof(sysctl_overcommit_memory), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &two },
	{ .procname = "dirty_background_ratio", .data = &dirty_background_ratio,
	  .maxlen = sizeof(dirty_background_ratio), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &hundred },
	{ .procname = "dirty_ratio", .data = &vm_dirty_ratio, .maxlen = sizeof(vm_dirty_ratio),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &zero,
	  .extra2 = &hundred },
	{ .procname = "max_map_count", .data = &sysctl_max_map_count,
	  .maxlen = sizeof(sysctl_max_map_count), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax, .extra1 = &zero },
	{ .procname = "vfs_cache_pressure", .data = &sysctl_vfs_cache_pressure,
	  .maxlen = sizeof(sysctl_vfs_cache_pressure), .mode = 0644,
	  .proc_handler = proc_dointvec },
	{},
};

// inode-nr and inode-state start at the same address and differ in length, two longs against
// seven, so the order of the fields in inodes_stat matters here. file-max goes through the
// unsigned long handler, which would read extra1 and extra2 as unsigned long; the int limits above
// must not be used for it.
static struct ctl_table fs_table[] = {
	{ .procname = "inode-nr", .data = &inodes_stat, .maxlen = 2 * sizeof(long), .mode = 0444,
	  .proc_handler = proc_nr_inodes },
	{ .procname = "inode-state", .data = &inodes_stat, .maxlen = 7 * sizeof(long),
	  .mode = 0444, .proc_handler = proc_nr_inodes },
	{ .procname = "file-nr", .data = &files_stat, .maxlen = sizeof(files_stat), .mode = 0444,
	  .proc_handler = proc_nr_files },
	{ .procname = "file-max", .data = &files_stat.max_files,
	  .maxlen = sizeof(files_stat.max_files), .mode = 0644,
	  .proc_handler = proc_doulongvec_minmax },
	{ .procname = "nr_open", .data = &sysctl_nr_open, .maxlen = sizeof(unsigned int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &nr_open_min,
	  .extra2 = &nr_open_max },
	{ .procname = "dentry-state", .data = &dentry_stat, .maxlen = sizeof(dentry_stat),
	  .mode = 0444, .proc_handler = proc_nr_dentry },
	{ .procname = "protected_symlinks", .data = &sysctl_protected_symlinks,
	  .maxlen = sizeof(int), .mode = 0600, .proc_handler = proc_dointvec_minmax,
	  .extra1 = &zero, .extra2 = &one },
	{ .procname = "protected_hardlinks", .data = &sysctl_protected_hardlinks,
	  .maxlen = sizeof(int), .mode = 0600, .proc_handler = proc_dointvec_minmax,
	  .extra1 = &zero, .extra2 = &one },
	{ .procname = "pipe-max-size", .data = &pipe_max_size, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = pipe_proc_fn, .extra1 = &pipe_min_size },
	{},
};

// Only the end entry, so "debug" has a child table to point to without any entries from here.
static struct ctl_table debug_table[] = { {} };
static struct ctl_table dev_table[] = { {} };

// Directories carry a child table in place of data and handler; mode 0555 allows listing and
// lookup but no writing.
static struct ctl_table sysctl_base_table[] = {
	{ .procname = "kernel", .mode = 0555, .child = kern_table },
	{ .procname = "vm", .mode = 0555, .child = vm_table },
	{ .procname = "fs", .mode = 0555, .child = fs_table },
	{ .procname = "debug", .mode = 0555, .child = debug_table },
	{ .procname = "dev", .mode = 0555, .child = dev_table },
	{},
};

// A path lists directory names from the top down and, like a table, ends with an empty element.
// This one names the same directory that the base table declares.
static const struct ctl_path kernel_path[] = { { "kernel" }, {} };
// Two levels: the entries of random_table appear under /proc/sys/kernel/random.
static const struct ctl_path random_path[] = { { "kernel" }, { "random" }, {} };
static const struct ctl_path umh_path[] = { { "kernel" }, { "usermodehelper" }, {} };

// Runs once during boot. Only a failure to register the base tree is returned to the caller; the
// later registrations do not affect the result.
int __init sysctl_init(void)
{
	struct ctl_table_header *hdr;

	// Comes first so that "kernel" already exists when the paths below refer to it.
	hdr = register_sysctl_table(sysctl_base_table);
	// The header is only tested, not kept, so nothing here can unregister the base tree later.
	if (!hdr)
		return -ENOMEM;
	// Tables kept beside their code: failures are logged by the registration itself.
	register_sysctl_paths(kernel_path, sched_fair_sysctls);
	register_sysctl_paths(kernel_path, sched_policy_sysctls);
	register_sysctl_paths(kernel_path, sched_balance_sysctls);
	register_sysctl_paths(kernel_path, sched_autogroup_sysctls);
	// Placed directly in "kernel", beside the scheduler's entries and those of kern_table, so
	// names must not clash between these tables.
	register_sysctl_paths(kernel_path, pid_ns_ctl_table);
	register_sysctl_paths(random_path, random_table);
	register_sysctl_paths(umh_path, usermodehelper_table);
	// Reached even if one of the path registrations failed; the cost is that table's entries
	// alone.
	return 0;
}
