// What ramblk's SCSI command set and the rest of the module give each other.
#pragma once
#include <norvo/blkdev.h>

extern "C" {
// ramblk.cc: bytes of the request's data moved to (write) or from the disk at sector; 0, or
// -ENOMEM when a new page cannot be had.
int ramblk_rq_data(struct request *rq, sector_t sector, unsigned int bytes, bool write);

// ramblk_scsi.cc: a passthrough request executed as a SCSI command block on a disk of
// capacity sectors and the given logical block size. Sets the request's driver result, sense
// data and residual; returns the error to end the request with.
int ramblk_scsi_request(struct request *rq, sector_t capacity, unsigned int block_size);
// The disks' ioctl operation: the pass-through ioctls on request-based disks.
int ramblk_scsi_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd,
		      unsigned long arg);
}
