// What the loader's files share: the load-time state, the sysfs side and the unload path.
#pragma once
#include <norvo/module.h>
#include <norvo/panic.h>

static inline void add_taint_module(struct module *mod, unsigned flag, enum lockdep_ok lockdep_ok)
{
	add_taint(flag, lockdep_ok);
	mod->taints |= 1U << flag;
}

extern "C" {
int module_sysfs_setup(struct module *mod, const struct load_info *info);
void module_sysfs_teardown(struct module *mod);
void free_module(struct module *mod);
void module_setup_modinfo(struct module *mod, const char *(*get)(const void *info, const char *tag),
			  const void *info);
void module_free_modinfo(struct module *mod);
void module_notify_going(struct module *mod);

// Signatures (module_signing.cc): the trailer's check, and the loader's verdict on a file.
int mod_verify_sig(const void *mod, unsigned long *_modlen);
int module_sig_check(struct load_info *info);
bool module_sig_enforced(void);
}
