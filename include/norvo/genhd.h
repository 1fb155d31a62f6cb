// Disks and partitions: the gendisk a block driver registers and the hd_struct of the whole disk
// (part0) and of each partition, with the per-CPU I/O statistics the request path keeps.
//
// Only the records and what the request path reads of them are here so far; the disks' code
// (registration, partition tables, sysfs and /proc files) grows this header.
#pragma once
#include <norvo/types.h>
#include <norvo/atomic.h>
#include <norvo/device.h>
#include <norvo/kobject.h>
#include <norvo/seqlock.h>
#include <norvo/percpu.h>
#include <norvo/fs.h>

struct request_queue;
struct block_device_operations;
struct disk_events;
struct blk_integrity;
struct timer_rand_state;
struct module;

#define DISK_NAME_LEN 32

// Disk flag bits (gendisk.flags).
enum {
	DISK_FL_REMOVABLE = 0x1,
	DISK_FL_UP = 0x10,
	DISK_FL_HIDE_PARTITION_INFO = 0x20,
	DISK_FL_EXT_NUMBERS = 0x40,
	DISK_FL_NATIVE_UNLOCKED = 0x80,
	DISK_FL_EXCL_WRITE_BLOCKS_EVENTS = 0x100,
	DISK_FL_NO_SCAN = 0x200,
};

// Per-CPU statistics of one partition; index 0 read, 1 write; ticks in jiffies.
struct disk_stats {
	unsigned long sectors[2];
	unsigned long ios[2];
	unsigned long merges[2];
	unsigned long ticks[2];
	unsigned long io_ticks;
	unsigned long time_in_queue;
};

struct partition_meta_info {
	char uuid[37];
	u8 volname[64];
};

struct hd_struct {
	sector_t start_sect;
	sector_t nr_sects; // read through nr_sects_seq
	seqcount_t nr_sects_seq;
	sector_t alignment_offset;
	unsigned int discard_alignment;
	struct device __dev;
	struct kobject *holder_dir;
	int policy; // non-zero: read-only
	int partno;
	struct partition_meta_info *info;
	unsigned long stamp; // jiffies of the last statistics rounding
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

struct gendisk {
	int major;
	int first_minor;
	int minors;
	char disk_name[DISK_NAME_LEN];
	char *(*devnode)(struct gendisk *gd, umode_t *mode);
	unsigned int events;
	unsigned int async_events;
	struct disk_part_tbl *part_tbl;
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

static inline struct gendisk *part_to_disk(struct hd_struct *part);

static inline sector_t part_nr_sects_read(struct hd_struct *part)
{
	sector_t n;
	unsigned int seq;

	do {
		seq = read_seqcount_begin(&part->nr_sects_seq);
		n = part->nr_sects;
	} while (read_seqcount_retry(&part->nr_sects_seq, seq));
	return n;
}
// Writers hold the disk's bd_mutex (or own the partition before it is visible).
static inline void part_nr_sects_write(struct hd_struct *part, sector_t size)
{
	write_seqcount_begin(&part->nr_sects_seq);
	part->nr_sects = size;
	write_seqcount_end(&part->nr_sects_seq);
}
static inline sector_t get_capacity(struct gendisk *disk) { return part_nr_sects_read(&disk->part0); }
static inline void set_capacity(struct gendisk *disk, sector_t size)
{
	part_nr_sects_write(&disk->part0, size);
}

// Statistics: the caller has preemption off (part_stat_lock).
#define part_stat_lock() ({ preempt_disable(); smp_processor_id(); })
#define part_stat_unlock() preempt_enable()
#define __part_stat_add(cpu, part, field, addnd) \
	(per_cpu_ptr((part)->dkstats, (cpu))->field += (addnd))
#define part_stat_add(cpu, part, field, addnd)                                    \
	do {                                                                       \
		__part_stat_add((cpu), (part), field, addnd);                      \
		if ((part)->partno)                                                \
			__part_stat_add((cpu), &part_to_disk((part))->part0, field, addnd); \
	} while (0)
#define part_stat_inc(cpu, gendiskp, field) part_stat_add(cpu, gendiskp, field, 1)

static inline int part_in_flight(struct hd_struct *part)
{
	return atomic_read(&part->in_flight[0]) + atomic_read(&part->in_flight[1]);
}

extern "C" {
// STAND-IN: block/genhd-standin.cc names devices until the disks' code brings its own.
const char *bdevname(struct block_device *bdev, char *buf);
char *disk_name(struct gendisk *hd, int partno, char *buf);
struct hd_struct *disk_map_sector_rcu(struct gendisk *disk, sector_t sector);
void part_inc_in_flight(struct hd_struct *part, int rw);
void part_dec_in_flight(struct hd_struct *part, int rw);
void __delete_partition(struct hd_struct *part);
}

// A partition's disk: part0 sits inside the gendisk; the others' devices have the disk's device
// as parent.
static inline struct gendisk *part_to_disk(struct hd_struct *part)
{
	if (!part->partno)
		return container_of(part, struct gendisk, part0);
	return container_of(part->__dev.parent, struct gendisk, part0.__dev);
}

static inline bool hd_struct_try_get(struct hd_struct *part)
{
	return atomic_inc_not_zero(&part->ref);
}
static inline void hd_struct_get(struct hd_struct *part) { atomic_inc(&part->ref); }
static inline void hd_struct_put(struct hd_struct *part)
{
	if (atomic_dec_and_test(&part->ref))
		__delete_partition(part);
}
