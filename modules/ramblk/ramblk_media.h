// What ramblk.cc calls of its removable-media and protection-information part.
#pragma once

struct gendisk;
struct request;

extern "C" {
// Before add_disk: makes the disk removable and its tuple store as the parameters ask.
int ramblk_media_setup(struct gendisk *disk, bool request_based);
// After add_disk: registers the integrity profile.
void ramblk_media_added(struct gendisk *disk);
// Before del_gendisk (or instead of add_disk, on a failed load).
void ramblk_media_free(struct gendisk *disk);
// From the request function, under the queue lock: moves the tuples of rq's bios.
int ramblk_media_rq(struct gendisk *disk, struct request *rq);
}
