// Miscellaneous character devices: small drivers sharing major 10, one minor each.
#pragma once

#include <norvo/list.h>
#include <norvo/types.h>

#define MISC_MAJOR 10
#define PSMOUSE_MINOR 1
#define WATCHDOG_MINOR 130
#define AGPGART_MINOR 175
#define MICROCODE_MINOR 184
#define MISC_MCELOG_MINOR 227
#define HPET_MINOR 228
#define SNAPSHOT_MINOR 231
// Asks misc_register for a minor of its choosing, written back into the record.
#define MISC_DYNAMIC_MINOR 255

struct device;
struct attribute_group;
struct file_operations;
struct seq_file;

struct miscdevice {
	int minor;
	const char *name;
	const struct file_operations *fops;
	struct list_head list;
	struct device *parent;
	struct device *this_device;
	const struct attribute_group **groups;
	const char *nodename;
	umode_t mode;
};

extern "C" {
int misc_register(struct miscdevice *misc);
int misc_deregister(struct miscdevice *misc);
// The lines of /proc/misc, newest registration first.
extern const struct seq_operations misc_seq_ops;
}
