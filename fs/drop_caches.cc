// vm.drop_caches: the administrator throws away clean, unused cached data (the page cache of
// every file with 1, reclaimable slab objects with 2). Nothing dirty, mapped or in use goes.
#include <norvo/fs.h>
#include <norvo/sysctl.h>
#include <norvo/shrinker.h>
#include <norvo/vmstat.h>
#include <norvo/writeback.h>
#include <norvo/sched.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/swap.h>

int sysctl_drop_caches;
// Set by a write with 4: later writes are not logged.
static int stfu;

// The previous inode's reference is dropped only once the walk holds the next one, so the walk
// can go on from a list entry that stays in place.
void drop_pagecache_sb(struct super_block *sb, void *)
{
	struct inode *inode, *toput_inode = NULL;

	spin_lock(&inode_sb_list_lock);
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
		spin_lock(&inode->i_lock);
		if ((inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) ||
		    inode->i_mapping->nrpages == 0) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		atomic_inc(&inode->i_count);
		spin_unlock(&inode->i_lock);
		spin_unlock(&inode_sb_list_lock);
		invalidate_mapping_pages(inode->i_mapping, 0, ~0UL);
		iput(toput_inode);
		toput_inode = inode;
		cond_resched();
		spin_lock(&inode_sb_list_lock);
	}
	spin_unlock(&inode_sb_list_lock);
	iput(toput_inode);
}

void drop_slab(void)
{
	unsigned long nr_objects;

	do {
		struct shrink_control shrink = {};

		shrink.gfp_mask = GFP_KERNEL;
		nr_objects = shrink_slab(&shrink, 1000, 1000);
	} while (nr_objects > 10);
}

int drop_caches_sysctl_handler(struct ctl_table *table, int write, void __user *buffer,
			       size_t *length, loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, length, ppos);

	if (ret || !write)
		return ret;
	if (sysctl_drop_caches & 1) {
		// Pages still waiting in a CPU's LRU vector hold a reference that would keep them.
		lru_add_drain_all();
		iterate_supers(drop_pagecache_sb, NULL);
		count_vm_event(DROP_PAGECACHE);
	}
	if (sysctl_drop_caches & 2) {
		drop_slab();
		count_vm_event(DROP_SLAB);
	}
	if (!stfu)
		pr_info("%s (%d): drop_caches: %d\n", current->comm, current->pid,
			sysctl_drop_caches);
	stfu |= sysctl_drop_caches & 4;
	return 0;
}

static int one = 1;
static int four = 4;

static struct ctl_table drop_caches_table[] = {
	{ .procname = "drop_caches", .data = &sysctl_drop_caches, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = drop_caches_sysctl_handler, .extra1 = &one,
	  .extra2 = &four },
	{},
};

static const struct ctl_path vm_path[] = { { "vm" }, {} };

static int __init drop_caches_init(void)
{
	return register_sysctl_paths(vm_path, drop_caches_table) ? 0 : -ENOMEM;
}
device_initcall(drop_caches_init);
