// What the disk code needs of the request queues and of the block-device objects, in one place.
#pragma once
#include <norvo/genhd.h>

extern struct kobject *block_depr;

extern "C" {
int disk_queue_alignment_offset(struct gendisk *disk);
int disk_queue_discard_alignment(struct gendisk *disk);
void disk_queue_register_bdi(struct gendisk *disk);
void disk_queue_register(struct gendisk *disk);
void disk_queue_unregister(struct gendisk *disk);
void disk_put_queue(struct gendisk *disk);
void part_round_stats_now(struct hd_struct *part);
int blk_register_queue(struct gendisk *disk);
void blk_unregister_queue(struct gendisk *disk);
void disk_scan_partitions(struct gendisk *disk);

// The media-event state's life with its disk.
void disk_alloc_events(struct gendisk *disk);
void disk_add_events(struct gendisk *disk);
void disk_del_events(struct gendisk *disk);
void disk_release_events(struct gendisk *disk);
void disk_events_peek(struct gendisk *disk, int *block, unsigned int *pending);
}

// What a partition's alignment is computed from.
struct disk_queue_geometry {
	unsigned int alignment_granularity;	// larger of physical block and minimum I/O, bytes
	unsigned int alignment_offset;		// bytes
	unsigned int max_discard_sectors;
	unsigned int discard_granularity;	// bytes
	unsigned int discard_alignment;		// bytes
};

extern "C" {
void disk_queue_geometry(struct gendisk *disk, struct disk_queue_geometry *geo);
sector_t part_alignment_offset(unsigned int granularity, unsigned int queue_offset,
			       sector_t start);
unsigned int part_discard_alignment(unsigned int max_discard, unsigned int granularity,
				    unsigned int alignment, sector_t start);
bool bdev_partitions_open(struct block_device *bdev);
void bdev_size_changed(struct gendisk *disk, struct block_device *bdev);
bool bdev_invalidated(struct block_device *bdev);
}

extern "C" unsigned int disk_logical_block_size(struct gendisk *disk);

// What the ioctls need of the block-device objects.
extern "C" {
u64 bdev_size_bytes(struct block_device *bdev);
void bdev_flush_and_invalidate(struct block_device *bdev);
int bdev_set_block_size(struct block_device *bdev, int size);
int bdev_claim_exclusive(struct block_device *bdev, fmode_t mode);
void bdev_release_exclusive(struct block_device *bdev, fmode_t mode);
void bdev_release(struct block_device *bdev);
}
