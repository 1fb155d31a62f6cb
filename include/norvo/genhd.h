// Disks and their partitions: the object a block driver registers, the table of its
// partitions (slot 0 is the whole disk), device numbers and the per-CPU statistics.
#pragma once
#include <norvo/types.h>
#include <norvo/fs.h>
#include <norvo/device.h>
#include <norvo/kobject.h>
#include <norvo/atomic.h>
#include <norvo/seqlock.h>
#include <norvo/percpu.h>
#include <norvo/smp.h>
#include <norvo/rcupdate.h>
#include <norvo/completion.h>
#include <norvo/string.h>

#include <norvo/blk_types.h>

struct block_device;
struct request_queue;
struct module;
struct seq_file;
struct timer_rand_state;
struct disk_events;
struct blk_integrity;
struct hd_geometry;

// Major numbers every disk module may meet: the extended-number major and the ceiling of the
// dynamic ones.
#define BLOCK_EXT_MAJOR 259
#define BLKDEV_MAJOR_HASH_SIZE 255
#define DISK_NAME_LEN 32
#define DISK_MAX_PARTS 256
#define BDEVNAME_SIZE 32	// disk_name's and bdevname's buffers
#define BDEVT_SIZE 10		// format_devt's buffer

enum {
	DISK_FL_REMOVABLE = 0x1,
	DISK_FL_UP = 0x10,
	DISK_FL_HIDE_PARTITION_INFO = 0x20,
	DISK_FL_EXT_NUMBERS = 0x40,
	DISK_FL_NATIVE_UNLOCKED = 0x80,
	DISK_FL_EXCL_WRITE_BLOCKS_EVENTS = 0x100,
	DISK_FL_NO_SCAN = 0x200,
};

// Media events a driver detects (gendisk events), signals itself (async_events) or reports from
// check_events.
enum {
	DISK_EVENT_MEDIA_CHANGE = 1 << 0,
	DISK_EVENT_EJECT_REQUEST = 1 << 1,
};

// Entry flags of a parsed table and of add_partition.
enum {
	PART_FLAG_RAID = 1,
	PART_FLAG_WHOLE_DISK = 2,
};

struct disk_stats {
	unsigned long sectors[2];	// index 0 read, 1 write
	unsigned long ios[2];
	unsigned long merges[2];
	unsigned long ticks[2];		// jiffies
	unsigned long io_ticks;
	unsigned long time_in_queue;
};

#define PARTITION_META_INFO_UUIDLTH 37
#define PARTITION_META_INFO_VOLNAMELTH 64

struct partition_meta_info {
	char uuid[PARTITION_META_INFO_UUIDLTH];
	u8 volname[PARTITION_META_INFO_VOLNAMELTH];
};

struct hd_struct {
	sector_t start_sect;
	sector_t nr_sects;
	seqcount_t nr_sects_seq;	// a 64-bit size is not read in one step here
	sector_t alignment_offset;	// bytes
	unsigned int discard_alignment;	// bytes
	struct device __dev;
	struct kobject *holder_dir;
	int policy;			// nonzero: read-only
	int partno;
	struct partition_meta_info *info;
	unsigned long stamp;
	atomic_t in_flight[2];
	struct disk_stats __percpu *dkstats;
	atomic_t ref;
	struct callback_head callback_head;
};

struct disk_part_tbl {
	struct callback_head callback_head;
	int len;
	struct hd_struct *last_lookup;
	struct hd_struct *part[];
};

enum {
	PART_WALK_REVERSE = 1,
	PART_WALK_EMPTY = 2,
	PART_WALK_WHOLE = 4,
	PART_WALK_EMPTY_WHOLE = 8,
};

struct gendisk;

struct disk_part_iter {
	struct gendisk *disk;
	struct hd_struct *part;
	int idx;
	unsigned int flags;
};

struct blk_major_name {
	struct blk_major_name *next;
	int major;
	char name[16];
};

struct block_device_operations {
	int (*open)(struct block_device *bdev, fmode_t mode);
	void (*release)(struct gendisk *disk, fmode_t mode);
	int (*rw_page)(struct block_device *bdev, sector_t sector, struct page *page, int rw);
	int (*ioctl)(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg);
	int (*compat_ioctl)(struct block_device *bdev, fmode_t mode, unsigned cmd,
			    unsigned long arg);
	long (*direct_access)(struct block_device *bdev, sector_t sector, void **kaddr,
			      unsigned long *pfn, long size);
	unsigned int (*check_events)(struct gendisk *disk, unsigned int clearing);
	int (*media_changed)(struct gendisk *disk);
	void (*unlock_native_capacity)(struct gendisk *disk);
	int (*revalidate_disk)(struct gendisk *disk);
	int (*getgeo)(struct block_device *bdev, struct hd_geometry *geo);
	void (*swap_slot_free_notify)(struct block_device *bdev, unsigned long offset);
	struct module *owner;
};

struct gendisk {
	int major;
	int first_minor;
	int minors;		// 1: no partitions in the disk's own number range
	char disk_name[DISK_NAME_LEN];
	char *(*devnode)(struct gendisk *gd, umode_t *mode);
	unsigned int events;
	unsigned int async_events;
	struct disk_part_tbl __rcu *part_tbl;
	struct hd_struct part0;
	const struct block_device_operations *fops;
	struct request_queue *queue;
	void *private_data;
	int flags;
	struct device *driverfs_dev;
	struct kobject *slave_dir;
	struct timer_rand_state *random;
	atomic_t sync_io;
	struct disk_events *ev;
	struct blk_integrity *integrity;
	int node_id;
};

// Holder of a kobject that a device-mapper module frees only after its last reference.
struct dm_kobject_holder {
	struct kobject kobj;
	struct completion completion;
};

extern struct class_ block_class;
extern struct device_type part_type;
extern struct device_type disk_type;

static inline struct gendisk *part_to_disk(struct hd_struct *part);

static inline struct device *disk_to_dev(struct gendisk *disk)
{
	return &disk->part0.__dev;
}

static inline struct device *part_to_dev(struct hd_struct *part)
{
	return &part->__dev;
}

static inline struct hd_struct *dev_to_part(struct device *dev)
{
	return container_of(dev, struct hd_struct, __dev);
}

static inline struct gendisk *dev_to_disk(struct device *dev)
{
	return container_of(dev_to_part(dev), struct gendisk, part0);
}

static inline struct gendisk *part_to_disk(struct hd_struct *part)
{
	if (!part)
		return NULL;
	if (part->partno)
		return dev_to_disk(part_to_dev(part)->parent);
	return container_of(part, struct gendisk, part0);
}

static inline dev_t disk_devt(struct gendisk *disk)
{
	return disk_to_dev(disk)->devt;
}

static inline dev_t part_devt(struct hd_struct *part)
{
	return part_to_dev(part)->devt;
}

static inline int disk_max_parts(struct gendisk *disk)
{
	if (disk->flags & DISK_FL_EXT_NUMBERS)
		return DISK_MAX_PARTS;
	return disk->minors;
}

static inline bool disk_part_scan_enabled(struct gendisk *disk)
{
	return disk_max_parts(disk) > 1 && !(disk->flags & DISK_FL_NO_SCAN);
}

static inline sector_t part_nr_sects_read(struct hd_struct *part)
{
	sector_t n;
	unsigned seq;

	do {
		seq = read_seqcount_begin(&part->nr_sects_seq);
		n = part->nr_sects;
	} while (read_seqcount_retry(&part->nr_sects_seq, seq));
	return n;
}

// Writers exclude each other by the whole-disk device's mutex (or own the partition alone).
static inline void part_nr_sects_write(struct hd_struct *part, sector_t size)
{
	preempt_disable();
	write_seqcount_begin(&part->nr_sects_seq);
	part->nr_sects = size;
	write_seqcount_end(&part->nr_sects_seq);
	preempt_enable();
}

static inline sector_t get_capacity(struct gendisk *disk)
{
	return part_nr_sects_read(&disk->part0);
}

static inline void set_capacity(struct gendisk *disk, sector_t size)
{
	part_nr_sects_write(&disk->part0, size);
}

// The first sector of the device's partition, 0 for a whole disk.
static inline sector_t get_start_sect(struct block_device *bdev)
{
	return bdev->bd_part ? bdev->bd_part->start_sect : 0;
}

static inline int get_disk_ro(struct gendisk *disk)
{
	return disk->part0.policy;
}

// Statistics: each CPU writes its own copy; readers sum them.
#define part_stat_lock() ({ rcu_read_lock(); get_cpu(); })
#define part_stat_unlock() do { put_cpu(); rcu_read_unlock(); } while (0)
#define __part_stat_add(cpu, part, field, addnd)                                                 \
	(per_cpu_ptr((part)->dkstats, (cpu))->field += (addnd))
#define part_stat_read(part, field)                                                              \
	({                                                                                       \
		typeof((part)->dkstats->field) res = 0;                                          \
		int _cpu;                                                               \
		for_each_possible_cpu(_cpu)                                                      \
			res += per_cpu_ptr((part)->dkstats, _cpu)->field;                        \
		res;                                                                             \
	})
#define part_stat_add(cpu, part, field, addnd)                                                   \
	do {                                                                                     \
		__part_stat_add((cpu), (part), field, addnd);                                    \
		if ((part)->partno)                                                              \
			__part_stat_add((cpu), &part_to_disk((part))->part0, field, addnd);       \
	} while (0)
#define part_stat_inc(cpu, gendiskp, field) part_stat_add(cpu, gendiskp, field, 1)

static inline int part_in_flight(struct hd_struct *part)
{
	return atomic_read(&part->in_flight[0]) + atomic_read(&part->in_flight[1]);
}

static inline void part_stat_set_all(struct hd_struct *part, int value)
{
	int cpu;

	for_each_possible_cpu(cpu)
		memset(per_cpu_ptr(part->dkstats, cpu), value, sizeof(struct disk_stats));
}

// A read sector's page, held until the reader releases it.
typedef struct {
	struct page *v;
} Sector;

extern "C" {
// Major numbers and the number map.
int register_blkdev(unsigned int major, const char *name);
void unregister_blkdev(unsigned int major, const char *name);
void blkdev_show(struct seq_file *seqf, loff_t offset);
void blk_register_region(dev_t devt, unsigned long range, struct module *module,
			 struct kobject *(*probe)(dev_t, int *, void *),
			 int (*lock)(dev_t, void *), void *data);
void blk_unregister_region(dev_t devt, unsigned long range);
struct gendisk *get_gendisk(dev_t dev, int *partno);
dev_t blk_lookup_devt(const char *name, int partno);
int blk_alloc_devt(struct hd_struct *part, dev_t *devt);
void blk_free_devt(dev_t devt);

// Disk life.
struct gendisk *alloc_disk(int minors);
struct gendisk *alloc_disk_node(int minors, int node_id);
void add_disk(struct gendisk *disk);
void del_gendisk(struct gendisk *disk);
struct kobject *get_disk(struct gendisk *disk);
void put_disk(struct gendisk *disk);
struct hd_struct *disk_get_part(struct gendisk *disk, int partno);
struct block_device *bdget_disk(struct gendisk *disk, int partno);
struct hd_struct *disk_map_sector_rcu(struct gendisk *disk, sector_t sector);
void disk_part_iter_init(struct disk_part_iter *piter, struct gendisk *disk, unsigned int flags);
struct hd_struct *disk_part_iter_next(struct disk_part_iter *piter);
void disk_part_iter_exit(struct disk_part_iter *piter);
int disk_expand_part_tbl(struct gendisk *disk, int target);
void set_disk_ro(struct gendisk *disk, int flag);
void set_device_ro(struct block_device *bdev, int flag);
int bdev_read_only(struct block_device *bdev);
int invalidate_partition(struct gendisk *disk, int partno);
void printk_all_partitions(void);
void format_devt(char *buf, dev_t devt);
void dm_kobject_release(struct kobject *kobj);

// Media events; disks without event state ignore all but disk_clear_events.
void disk_block_events(struct gendisk *disk);
void disk_unblock_events(struct gendisk *disk);
void disk_flush_events(struct gendisk *disk, unsigned int mask);
unsigned int disk_clear_events(struct gendisk *disk, unsigned int mask);

// Partitions.
char *disk_name(struct gendisk *hd, int partno, char *buf);
const char *bdevname(struct block_device *bdev, char *buf);
const char *__bdevname(dev_t dev, char *buf);
struct hd_struct *add_partition(struct gendisk *disk, int partno, sector_t start, sector_t len,
				int flags, struct partition_meta_info *info);
void delete_partition(struct gendisk *disk, int partno);
void __delete_partition(struct hd_struct *part);
int rescan_partitions(struct gendisk *disk, struct block_device *bdev);
int invalidate_partitions(struct gendisk *disk, struct block_device *bdev);
bool disk_unlock_native_capacity(struct gendisk *disk);
unsigned char *read_dev_sector(struct block_device *bdev, sector_t n, Sector *p);
void put_dev_sector(Sector p);
ssize_t part_size_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t part_stat_show(struct device *dev, struct device_attribute *attr, char *buf);
void part_inc_in_flight(struct hd_struct *part, int rw);
void part_dec_in_flight(struct hd_struct *part, int rw);
ssize_t part_inflight_show(struct device *dev, struct device_attribute *attr, char *buf);
}

static inline void disk_put_part(struct hd_struct *part)
{
	if (part)
		put_device(part_to_dev(part));
}

// A partition's reference: one while it is in its table, one per in-flight request that
// accounts to it. The last one queues the teardown.
static inline void hd_ref_init(struct hd_struct *part)
{
	atomic_set(&part->ref, 1);
}

static inline void hd_struct_get(struct hd_struct *part)
{
	atomic_inc(&part->ref);
}

static inline bool hd_struct_try_get(struct hd_struct *part)
{
	return atomic_inc_not_zero(&part->ref);
}

static inline void hd_struct_put(struct hd_struct *part)
{
	if (atomic_dec_and_test(&part->ref))
		__delete_partition(part);
}

static inline void free_part_stats(struct hd_struct *part)
{
	free_percpu(part->dkstats);
}

static inline bool init_part_stats(struct hd_struct *part)
{
	part->dkstats = alloc_percpu(struct disk_stats);
	return part->dkstats != NULL;
}
