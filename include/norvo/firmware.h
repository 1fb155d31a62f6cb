// The firmware loader: drivers ask for an image by file name and get its bytes, shared by name
// with every other holder until the last one releases it.
#pragma once

#include <norvo/types.h>
#include <norvo/gfp.h>

struct device;
struct module;
struct page;

// What a driver receives. data is read-only; pages is set only for an image loaded through
// user space (data is then a mapping of those pages); priv is the shared buffer behind it.
struct firmware {
	size_t size;
	const u8 *data;
	struct page **pages;
	void *priv;
};

// An image linked into the kernel.
struct builtin_fw {
	const char *name;
	const void *data;
	unsigned long size;
};

extern "C" {

int request_firmware(const struct firmware **fw, const char *name, struct device *device);
// As request_firmware, but without a warning when the file is missing and never from user space.
int request_firmware_direct(const struct firmware **fw, const char *name, struct device *device);
// Queues the request; cont runs later in process context with the image or NULL. name must stay
// valid until cont has run.
int request_firmware_nowait(struct module *module, bool uevent, const char *name,
			    struct device *device, gfp_t gfp, void *context,
			    void (*cont)(const struct firmware *fw, void *context));
void release_firmware(const struct firmware *fw);

} // extern "C"
