// Device coredumps: a driver hands over the memory image of a device that crashed, and user
// space reads it from /sys/class/devcoredump/devcdN/data.
#pragma once

#include <norvo/types.h>
#include <norvo/gfp.h>

struct device;
struct module;

extern "C" {

// Takes ownership of data in every case: it is freed with free() once the dump goes, or at once
// when no dump is made.
void dev_coredumpm(struct device *dev, struct module *owner, const void *data, size_t datalen,
		   gfp_t gfp,
		   ssize_t (*read)(char *buffer, loff_t offset, size_t count, const void *data,
				   size_t datalen),
		   void (*free)(const void *data));
// data must come from vmalloc.
void dev_coredumpv(struct device *dev, const void *data, size_t datalen, gfp_t gfp);

} // extern "C"
