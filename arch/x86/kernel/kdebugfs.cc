// The architecture's debugfs directory, "x86", where its debug files live.
#include <norvo/debugfs.h>
#include <norvo/errno.h>
#include <norvo/init.h>

struct dentry *arch_debugfs_dir;

static int __init arch_kdebugfs_init(void)
{
	arch_debugfs_dir = debugfs_create_dir("x86", NULL);
	if (!arch_debugfs_dir)
		return -ENOMEM;
	return 0;
}
arch_initcall(arch_kdebugfs_init);
