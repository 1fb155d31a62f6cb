// Start-up of the file layer: the caches, then the root mount the first task starts in.
#include <norvo/fs.h>
#include <norvo/cdev.h>
#include <norvo/dcache.h>
#include <norvo/fs_struct.h>
#include <norvo/fdtable.h>
#include <norvo/sched.h>
#include <norvo/init.h>
#include <norvo/buffer_head.h>

// The name and inode hash tables come from boot memory, sized by memory or their parameters.
void __init vfs_caches_init_early(void)
{
	dcache_init_early();
	inode_init_early();
}

void __init vfs_caches_init(unsigned long mempages)
{
	dcache_init();
	inode_init();
	files_init(mempages);
	if (!init_task.fs)
		init_task.fs = &init_fs;
	if (!init_task.files)
		init_task.files = &init_files;
	mnt_init();
	bdev_cache_init();
	chrdev_init();
	buffer_init();
	dio_init();
}
