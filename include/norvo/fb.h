// Framebuffer devices: one record per framebuffer a driver registers.
#pragma once
#include <norvo/types.h>

struct device;

// STAND-IN: the framebuffer device layer is not built; its record holds only what the platform's
// primary-device check reads, the device the framebuffer draws through (NULL: none).
struct fb_info {
	struct device *device;
};

extern "C" {
// 1 when info draws through the graphics device the firmware booted with, else 0.
int fb_is_primary_device(struct fb_info *info);
}
