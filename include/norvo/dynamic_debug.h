// Dynamic debug: debug messages compiled in but silent until switched on at run time, one call
// site at a time or by pattern. Each site carries a record in the "__verbose" section; queries
// select records by module, file, function, line range or format text and change their flags.
//
// A site reads its flags without a lock: it may see a change one call late.
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>
#include <norvo/printk.h>

struct _ddebug {
	const char *modname;
	const char *function;
	const char *filename;
	const char *format;
	unsigned int lineno : 18;
	unsigned int flags : 8;
} __aligned(8);

// Flag bits; the letters of queries and listings are, in order, p m f l t (and _ for none).
#define _DPRINTK_FLAGS_NONE 0
#define _DPRINTK_FLAGS_PRINT (1 << 0)        // print the message
#define _DPRINTK_FLAGS_INCL_MODNAME (1 << 1)  // prefix the module name
#define _DPRINTK_FLAGS_INCL_FUNCNAME (1 << 2) // prefix the function name
#define _DPRINTK_FLAGS_INCL_LINENO (1 << 3)   // prefix the line number
#define _DPRINTK_FLAGS_INCL_TID (1 << 4)      // prefix the thread ID
#define _DPRINTK_FLAGS_DEFAULT _DPRINTK_FLAGS_NONE

extern "C" {
extern struct _ddebug __start___verbose[], __stop___verbose[];

int ddebug_add_module(struct _ddebug *tab, unsigned int n, const char *modname);
int ddebug_remove_module(const char *mod_name);
// Runs query text (queries separated by ';' or newlines): the number of sites matched, or the
// last error. modname restricts every query to that module.
int ddebug_exec_queries(char *query, const char *modname);
// The unknown-parameter handler of module loading: "dyndbg" (or "<module>.dyndbg") runs its
// value as query text for the module; any other parameter is -ENOENT.
int ddebug_dyndbg_module_param_cb(char *param, char *val, const char *modname);
void __dynamic_pr_debug(struct _ddebug *descriptor, const char *fmt, ...) __printf(2, 3);
struct device;
struct net_device;
// As __dynamic_pr_debug, through the device's log (driver and device name first).
void __dynamic_dev_dbg(struct _ddebug *descriptor, const struct device *dev, const char *fmt, ...)
	__printf(3, 4);
// Through the parent device's log when the interface has one; the interface name and its
// registration state follow.
void __dynamic_netdev_dbg(struct _ddebug *descriptor, const struct net_device *dev,
			  const char *fmt, ...) __printf(3, 4);
}

// A site: the record, and the flag test inline. The including file names its module with
// KBUILD_MODNAME.
#define DEFINE_DYNAMIC_DEBUG_METADATA(name, fmt)                                               \
	static struct _ddebug __aligned(8) __section("__verbose") name = {                     \
		.modname = KBUILD_MODNAME, .function = __func__, .filename = __FILE__,         \
		.format = (fmt), .lineno = __LINE__, .flags = _DPRINTK_FLAGS_DEFAULT,          \
	}

#define dynamic_pr_debug(fmt, ...)                                                             \
	do {                                                                                   \
		DEFINE_DYNAMIC_DEBUG_METADATA(__ddebug_site, fmt);                             \
		if (unlikely(__ddebug_site.flags & _DPRINTK_FLAGS_PRINT))         \
			__dynamic_pr_debug(&__ddebug_site, pr_fmt(fmt), ##__VA_ARGS__);        \
	} while (0)

#define dynamic_dev_dbg(dev, fmt, ...)                                                         \
	do {                                                                                   \
		DEFINE_DYNAMIC_DEBUG_METADATA(__ddebug_site, fmt);                             \
		if (unlikely(__ddebug_site.flags & _DPRINTK_FLAGS_PRINT))                      \
			__dynamic_dev_dbg(&__ddebug_site, dev, fmt, ##__VA_ARGS__);            \
	} while (0)

#define dynamic_netdev_dbg(dev, fmt, ...)                                                      \
	do {                                                                                   \
		DEFINE_DYNAMIC_DEBUG_METADATA(__ddebug_site, fmt);                             \
		if (unlikely(__ddebug_site.flags & _DPRINTK_FLAGS_PRINT))                      \
			__dynamic_netdev_dbg(&__ddebug_site, dev, fmt, ##__VA_ARGS__);         \
	} while (0)
