// The register maps' debugfs views: a directory per map under "regmap" with the register dump,
// the access table, the printable ranges, the cache flags and a dump per named paged range.
//
// Every line of the dump and of the access table has one fixed length, so a file offset maps to
// a register by arithmetic; the offset cache records the runs of printable registers with their
// file offsets so that a read from the middle of a large map need not scan from register 0. It
// is built and read under the map's cache_lock. Maps made before the root directory exists wait
// on the early list (regmap_debugfs_early_lock).
#include "internal.h"
#include <norvo/debugfs.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/fs.h>
#include <norvo/mm.h>
#include <asm/uaccess.h>

// A map that regmap_debugfs_init saw before the root directory existed. The node owns neither
// pointer: name is stored as passed, so the caller's string must stay valid until
// regmap_debugfs_initcall replays the node or regmap_debugfs_exit frees it.
struct regmap_debugfs_node {
	struct regmap *map;
	const char *name;
	struct list_head link;
};

static struct dentry *regmap_debugfs_root;
static LIST_HEAD(regmap_debugfs_early_list);
static DEFINE_MUTEX(regmap_debugfs_early_lock);

// Any byte left uncopied fails the whole read with -EFAULT and leaves *ppos alone, so a retry sees
// the same lines. A len of 0 returns 0, which the reader takes as end of file.
static ssize_t regmap_copy_out(char *buf, size_t len, char __user *user_buf, loff_t *ppos)
{
	if (copy_to_user(user_buf, buf, len))
		return -EFAULT;
	*ppos += (loff_t)len;
	return (ssize_t)len;
}

// The number of hexadecimal digits of max_val.
static unsigned int regmap_calc_reg_len(unsigned int max_val)
{
	// Starts at 1 so that a max_val of 0 still gets one digit; 0xff gives 2 and 0x100 gives 3.
	unsigned int n = 1;

	while (max_val >>= 4)
		n++;
	return n;
}

// Must run before the offset cache is built or searched, since both work in units of
// debugfs_tot_len. That field also marks the lengths as computed: it is at least 3 once set, and
// while it is nonzero the lengths are kept.
static void regmap_calc_tot_len(struct regmap *map)
{
	if (!map->debugfs_tot_len) {
		map->debugfs_reg_len = regmap_calc_reg_len(map->max_register);
		map->debugfs_val_len = 2 * (unsigned int)map->format.val_bytes;
		// The 3 is the colon, the space and the newline. With max_register 0xff and 2-byte values
		// a line is 2 + 4 + 3 = 9 bytes, as in "0a: 1234\n".
		map->debugfs_tot_len = map->debugfs_reg_len + map->debugfs_val_len + 3;
	}
}

// Decides which registers have a line in the dump. The cache builder and the dump loop must both
// use this same test, or the recorded offsets would no longer match the lines. Precious registers
// are left out because reading one can have side effects.
static bool regmap_printable(struct regmap *map, unsigned int reg)
{
	return regmap_readable(map, reg) && !regmap_precious(map, reg);
}

// Callers hold cache_lock. The emptied list makes the next regmap_debugfs_build_cache scan again.
static void regmap_debugfs_free_dump_cache(struct regmap *map)
{
	struct regmap_debugfs_off_cache *c;

	while (!list_empty(&map->debugfs_off_cache)) {
		c = list_first_entry(&map->debugfs_off_cache, struct regmap_debugfs_off_cache, list);
		list_del(&c->list);
		kfree(c);
	}
}

// Builds the offset cache when it is empty. Returns false when a record could not be had (the
// cache is then dropped). cache_lock held.
static bool regmap_debugfs_build_cache(struct regmap *map)
{
	struct regmap_debugfs_off_cache *c = NULL;
	loff_t p = 0;
	// 64 bits wide so that the loop ends when max_register is 0xffffffff; a 32-bit counter would
	// wrap to 0.
	u64 i;

	if (!list_empty(&map->debugfs_off_cache))
		return true;
	for (i = 0; i <= map->max_register; i += (unsigned int)map->reg_stride) {
		unsigned int reg = (unsigned int)i;

		// A register that is not printable closes the open run and takes no file space, so p stays
		// put and runs adjoin in the file. With 9-byte lines and registers 0-3 and 8-9 printable,
		// the records are offsets 0-35 for base 0 and 36-53 for base 8.
		if (!regmap_printable(map, reg)) {
			if (c) {
				c->max = p - 1;
				c->max_reg = reg - (unsigned int)map->reg_stride;
				list_add_tail(&c->list, &map->debugfs_off_cache);
				c = NULL;
			}
			continue;
		}
		if (!c) {
			c = (struct regmap_debugfs_off_cache *)kzalloc(sizeof(*c), GFP_KERNEL);
			if (!c) {
				// A partial list has to go, because a list that is not empty counts as complete on
				// the next call.
				regmap_debugfs_free_dump_cache(map);
				return false;
			}
			c->min = p;
			c->base_reg = reg;
		}
		p += (loff_t)map->debugfs_tot_len;
	}
	// Closes a run that reaches the end of the map. Here i is already one stride past the last
	// register visited, hence the subtraction.
	if (c) {
		c->max = p - 1;
		c->max_reg = (unsigned int)(i - (unsigned int)map->reg_stride);
		list_add_tail(&c->list, &map->debugfs_off_cache);
	}
	return true;
}

// The register a dump read at file offset `from` starts with, and in *pos the file offset of
// that register's line.
static unsigned int regmap_debugfs_get_dump_start(struct regmap *map, unsigned int base,
						  loff_t from, loff_t *pos)
{
	struct regmap_debugfs_off_cache *c;
	unsigned int ret = base;

	*pos = 0;
	// Cached offsets count from register 0, so they don't fit a range that starts elsewhere; such
	// a dump scans from its own base at offset 0.
	if (base)
		return base;

	mutex_lock(&map->cache_lock);
	// Without a cache the dump still works: it starts at register 0, offset 0, and skips forward
	// line by line.
	if (!regmap_debugfs_build_cache(map)) {
		mutex_unlock(&map->cache_lock);
		return base;
	}
	list_for_each_entry(c, &map->debugfs_off_cache, list) {
		if (from >= c->min && from <= c->max) {
			// Rounds down to a whole line. With the 9-byte example, offset 45 lies in the run at
			// 36: (45 - 36) / 9 = 1, so *pos is 45 and the register is 8 + 1 = 9.
			loff_t reg_offset = (from - c->min) / map->debugfs_tot_len;

			*pos = c->min + reg_offset * map->debugfs_tot_len;
			mutex_unlock(&map->cache_lock);
			return c->base_reg + (unsigned int)reg_offset * (unsigned int)map->reg_stride;
		}
		*pos = c->max;
		// Remembered in case no run matches, which means that from is past the end. *pos is then
		// the last byte of the file, below from, so the caller skips the last register's line and
		// returns 0.
		ret = c->max_reg;
	}
	mutex_unlock(&map->cache_lock);
	return ret;
}

static ssize_t regmap_read_debugfs(struct regmap *map, unsigned int from, unsigned int to,
				   char __user *user_buf, size_t count, loff_t *ppos)
{
	size_t buf_pos = 0;
	loff_t p = 0;
	unsigned int start_reg, val;
	ssize_t ret;
	char *buf;

	if (*ppos < 0 || !count)
		return -EINVAL;
	buf = (char *)kmalloc(count, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;

	regmap_calc_tot_len(map);
	start_reg = regmap_debugfs_get_dump_start(map, from, *ppos, &p);

	// The 64-bit counter again avoids a wrap at the top of the register space. A start_reg above
	// to, possible for a range based at 0, skips the loop and reads as end of file.
	for (u64 i = start_reg; i <= to; i += (unsigned int)map->reg_stride) {
		unsigned int reg = (unsigned int)i;
		char line[32];

		if (!regmap_printable(map, reg))
			continue;
		// Lines before *ppos only advance p; their registers are not read.
		if (p >= *ppos) {
			// Only whole lines are returned: a count of 20 with 9-byte lines yields 18 bytes. A
			// count below one line yields 0.
			if (buf_pos + map->debugfs_tot_len > count)
				break;
			// Numbers are relative to from, so a range dump starts counting at 0.
			snprintf(line, sizeof(line), "%0*x: ", (int)map->debugfs_reg_len, reg - from);
			// A failed read fills the value with X at the same width, which keeps the line length
			// and all later offsets intact.
			if (regmap_read(map, reg, &val) == 0)
				snprintf(line + map->debugfs_reg_len + 2, sizeof(line) - map->debugfs_reg_len - 2,
					 "%0*x", (int)map->debugfs_val_len, val);
			else
				memset(line + map->debugfs_reg_len + 2, 'X', map->debugfs_val_len);
			// Puts the newline in the line's last byte, where snprintf left its terminator; the
			// copy below is by length and needs none.
			line[map->debugfs_tot_len - 1] = '\n';
			memcpy(buf + buf_pos, line, map->debugfs_tot_len);
			buf_pos += map->debugfs_tot_len;
		}
		p += map->debugfs_tot_len;
	}
	ret = regmap_copy_out(buf, buf_pos, user_buf, ppos);
	kfree(buf);
	return ret;
}

static ssize_t regmap_map_read_file(struct file *file, char __user *user_buf, size_t count,
				    loff_t *ppos)
{
	struct regmap *map = (struct regmap *)file->private_data;

	return regmap_read_debugfs(map, 0, map->max_register, user_buf, count, ppos);
}

static const struct file_operations regmap_map_fops = {
	.llseek = default_llseek,
	.read = regmap_map_read_file,
	.open = simple_open,
};

static ssize_t regmap_range_read_file(struct file *file, char __user *user_buf, size_t count,
				      loff_t *ppos)
{
	// Range files are created with the range node, not the map, as their private data.
	struct regmap_range_node *range = (struct regmap_range_node *)file->private_data;

	return regmap_read_debugfs(range->map, range->range_min, range->range_max, user_buf, count,
				   ppos);
}

static const struct file_operations regmap_range_fops = {
	.llseek = default_llseek,
	.read = regmap_range_read_file,
	.open = simple_open,
};

static ssize_t regmap_reg_ranges_read_file(struct file *file, char __user *user_buf,
					   size_t count, loff_t *ppos)
{
	struct regmap *map = (struct regmap *)file->private_data;
	struct regmap_debugfs_off_cache *c;
	size_t buf_pos = 0;
	loff_t p = 0;
	char entry[32];
	ssize_t ret;
	char *buf;

	if (*ppos < 0 || !count)
		return -EINVAL;
	buf = (char *)kmalloc(count, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;

	// Building the offset cache here serves the registers file too.
	regmap_calc_tot_len(map);
	// Called only to get the cache built; the register and the offset it finds belong to the
	// registers file and are dropped.
	regmap_debugfs_get_dump_start(map, 0, *ppos, &p);

	mutex_lock(&map->cache_lock);
	p = 0;
	// Entries vary in length, so the position is found by adding up lengths from the first record.
	// An empty list, from a failed build or a map with nothing printable, reads as end of file.
	list_for_each_entry(c, &map->debugfs_off_cache, list) {
		size_t entry_len = (size_t)snprintf(entry, sizeof(entry), "%x-%x\n", c->base_reg,
						    c->max_reg);

		if (p >= *ppos) {
			if (buf_pos + entry_len > count)
				break;
			memcpy(buf + buf_pos, entry, entry_len);
			buf_pos += entry_len;
		}
		p += (loff_t)entry_len;
	}
	mutex_unlock(&map->cache_lock);

	ret = regmap_copy_out(buf, buf_pos, user_buf, ppos);
	kfree(buf);
	return ret;
}

static const struct file_operations regmap_reg_ranges_fops = {
	.llseek = default_llseek,
	.read = regmap_reg_ranges_read_file,
	.open = simple_open,
};

static ssize_t regmap_access_read_file(struct file *file, char __user *user_buf, size_t count,
				       loff_t *ppos)
{
	struct regmap *map = (struct regmap *)file->private_data;
	unsigned int reg_len = regmap_calc_reg_len(map->max_register);
	// The 10 is the colon and space, four flags, three spaces between them and the newline: "2a: y
	// y n n\n" is 12 bytes.
	size_t tot_len = reg_len + 10, buf_pos = 0;
	loff_t p = 0;
	ssize_t ret;
	char *buf;

	if (*ppos < 0 || !count)
		return -EINVAL;
	buf = (char *)kmalloc(count, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;

	for (u64 i = 0; i <= map->max_register; i += (unsigned int)map->reg_stride) {
		unsigned int reg = (unsigned int)i;

		// Wider than regmap_printable: precious and write-only registers are listed too, since
		// this table doesn't read register values.
		if (!regmap_readable(map, reg) && !regmap_writeable(map, reg))
			continue;
		if (p >= *ppos) {
			// One byte stays free for the terminator snprintf writes.
			if (buf_pos + tot_len + 1 >= count)
				break;
			snprintf(buf + buf_pos, count - buf_pos, "%0*x: %c %c %c %c\n", (int)reg_len,
				 reg, regmap_readable(map, reg) ? 'y' : 'n',
				 regmap_writeable(map, reg) ? 'y' : 'n',
				 regmap_volatile(map, reg) ? 'y' : 'n',
				 regmap_precious(map, reg) ? 'y' : 'n');
			buf_pos += tot_len;
		}
		p += (loff_t)tot_len;
	}
	ret = regmap_copy_out(buf, buf_pos, user_buf, ppos);
	kfree(buf);
	return ret;
}

static const struct file_operations regmap_access_fops = {
	.llseek = default_llseek,
	.read = regmap_access_read_file,
	.open = simple_open,
};

static ssize_t regmap_name_read_file(struct file *file, char __user *user_buf, size_t count,
				     loff_t *ppos)
{
	struct regmap *map = (struct regmap *)file->private_data;
	const char *name = "nodev";
	ssize_t ret;
	char *buf;
	int len;

	buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	// A map without a device, or whose device has no driver, shows "nodev".
	if (map->dev && map->dev->driver)
		name = map->dev->driver->name;
	len = snprintf(buf, PAGE_SIZE, "%s\n", name);
	if (*ppos < 0) {
		ret = -EINVAL;
	} else if (*ppos >= len) {
		ret = 0;
	} else {
		// Unlike the register views, this one may stop or resume mid-line. For "nodev\n" at offset
		// 4 with a count of 10, n is 2, and the next read at 6 returns 0.
		size_t n = min((size_t)(len - *ppos), count);

		ret = copy_to_user(user_buf, buf + *ppos, n) ? -EFAULT : (ssize_t)n;
		if (ret > 0)
			*ppos += ret;
	}
	kfree(buf);
	return ret;
}

static const struct file_operations regmap_name_fops = {
	.llseek = default_llseek,
	.read = regmap_name_read_file,
	.open = simple_open,
};

// Either queues the map for later or creates its directory. Failures are not reported to the
// caller; they leave the map without a directory or a queued node, which regmap_debugfs_exit copes
// with.
void regmap_debugfs_init(struct regmap *map, const char *name)
{
	const char *devname = map->dev ? dev_name(map->dev) : "dummy";
	struct rb_node *next;

	if (!regmap_debugfs_root) {
		struct regmap_debugfs_node *node =
			(struct regmap_debugfs_node *)kzalloc(sizeof(*node), GFP_KERNEL);

		if (!node)
			return;
		node->map = map;
		node->name = name;
		mutex_lock(&regmap_debugfs_early_lock);
		list_add(&node->link, &regmap_debugfs_early_list);
		mutex_unlock(&regmap_debugfs_early_lock);
		return;
	}

	// The list head must be valid before the files exist, because their reads walk it.
	INIT_LIST_HEAD(&map->debugfs_off_cache);
	if (name) {
		// debugfs_name holds only this allocated string, never devname, so that it can be passed
		// to kfree later.
		map->debugfs_name = kasprintf(GFP_KERNEL, "%s-%s", devname, name);
		if (!map->debugfs_name)
			return;
		name = map->debugfs_name;
	} else {
		name = devname;
	}

	map->debugfs = debugfs_create_dir(name, regmap_debugfs_root);
	if (!map->debugfs) {
		dev_warn(map->dev, "Failed to create debugfs directory\n");
		kfree(map->debugfs_name);
		map->debugfs_name = NULL;
		return;
	}

	debugfs_create_file("name", 0400, map->debugfs, map, &regmap_name_fops);
	debugfs_create_file("range", 0400, map->debugfs, map, &regmap_reg_ranges_fops);
	// A max_register of 0 can mean a map with the single register 0 or one with no limit set; the
	// readable test on register 0 tells whether there is anything to show.
	if (map->max_register || regmap_readable(map, 0)) {
		debugfs_create_file("registers", 0400, map->debugfs, map, &regmap_map_fops);
		debugfs_create_file("access", 0400, map->debugfs, map, &regmap_access_fops);
	}
	if (map->cache_type) {
		debugfs_create_bool("cache_only", 0400, map->debugfs, &map->cache_only);
		debugfs_create_bool("cache_dirty", 0400, map->debugfs, &map->cache_dirty);
		debugfs_create_bool("cache_bypass", 0400, map->debugfs, &map->cache_bypass);
	}

	for (next = rb_first(&map->range_tree); next; next = rb_next(next)) {
		struct regmap_range_node *range = rb_entry(next, struct regmap_range_node, node);

		// Each file keeps a pointer to its range node, so the nodes must outlive the directory.
		if (range->name)
			debugfs_create_file(range->name, 0400, map->debugfs, range,
					    &regmap_range_fops);
	}

	if (map->cache_ops && map->cache_ops->debugfs_init)
		map->cache_ops->debugfs_init(map);
}

void regmap_debugfs_exit(struct regmap *map)
{
	// A set debugfs pointer means the directory was created; otherwise the map may still be
	// waiting on the early list.
	if (map->debugfs) {
		// The files go before the cache and the name that they depend on.
		debugfs_remove_recursive(map->debugfs);
		mutex_lock(&map->cache_lock);
		regmap_debugfs_free_dump_cache(map);
		mutex_unlock(&map->cache_lock);
		kfree(map->debugfs_name);
		map->debugfs_name = NULL;
		map->debugfs = NULL;
	} else {
		struct regmap_debugfs_node *node, *tmp;

		mutex_lock(&regmap_debugfs_early_lock);
		// The _safe form is needed because the loop frees the node it stands on. Finding no match
		// is normal for a map whose setup failed.
		list_for_each_entry_safe(node, tmp, &regmap_debugfs_early_list, link) {
			if (node->map == map) {
				list_del(&node->link);
				kfree(node);
			}
		}
		mutex_unlock(&regmap_debugfs_early_lock);
	}
}

void regmap_debugfs_initcall(void)
{
	struct regmap_debugfs_node *node, *tmp;

	// The root must be set before the replay below: with it still null, regmap_debugfs_init would
	// queue the map again and block on the early lock held here.
	regmap_debugfs_root = debugfs_create_dir("regmap", NULL);
	if (!regmap_debugfs_root) {
		pr_warn("regmap: Failed to create debugfs root\n");
		// Queued nodes stay on the list in this case, and regmap_debugfs_exit frees them map by
		// map.
		return;
	}
	mutex_lock(&regmap_debugfs_early_lock);
	// Nodes were added at the head, so the newest map gets its directory first.
	list_for_each_entry_safe(node, tmp, &regmap_debugfs_early_list, link) {
		regmap_debugfs_init(node->map, node->name);
		list_del(&node->link);
		kfree(node);
	}
	mutex_unlock(&regmap_debugfs_early_lock);
}
