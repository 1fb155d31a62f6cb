// The bug table: each trapping check leaves an entry naming its ud2 instruction, source place and
// kind; report_bug() turns a trap at such an instruction into a warning or a fatal report.
//
// The kernel's table is searched linearly: it is consulted only when a check has fired.
#include <norvo/bug.h>
#include <norvo/panic.h>
#include <norvo/printk.h>
#include <asm/sections.h>
#include <norvo/module.h>
#include <norvo/rculist.h>
#include <norvo/rcupdate.h>
#include <norvo/string.h>

// The table's bounds come from the linker for the section; this keeps the section, and so its
// bounds, present when no check has placed an entry.
asm(".pushsection __bug_table,\"aw\"\n.popsection");

// Loaded modules' tables, newest first; readers are trap handlers, which cannot sleep.
static LIST_HEAD(module_bug_list);

static const struct bug_entry *module_find_bug(unsigned long bugaddr)
{
	const struct bug_entry *found = NULL;
	struct module *mod;

	rcu_read_lock_sched();
	list_for_each_entry_rcu(mod, &module_bug_list, bug_list)
	{
		for (unsigned int i = 0; i < mod->num_bugs && !found; i++)
			if (mod->bug_table[i].bug_addr == bugaddr)
				found = &mod->bug_table[i];
		if (found)
			break;
	}
	rcu_read_unlock_sched();
	return found;
}

void module_bug_finalize(const Elf32_Ehdr *hdr, const Elf32_Shdr *sechdrs, struct module *mod)
{
	const char *secstrings = (const char *)sechdrs[hdr->e_shstrndx].sh_addr;

	mod->bug_table = NULL;
	mod->num_bugs = 0;
	for (unsigned int i = 1; i < hdr->e_shnum; i++) {
		if (strcmp(secstrings + sechdrs[i].sh_name, "__bug_table"))
			continue;
		mod->bug_table = (struct bug_entry *)sechdrs[i].sh_addr;
		mod->num_bugs = sechdrs[i].sh_size / sizeof(struct bug_entry);
		break;
	}
	list_add_rcu(&mod->bug_list, &module_bug_list);
}

// The module's memory outlives this by an RCU-sched grace period (the loader waits for one).
void module_bug_cleanup(struct module *mod)
{
	list_del_rcu(&mod->bug_list);
}

const struct bug_entry *find_bug(unsigned long bugaddr)
{
	for (const struct bug_entry *bug = __start___bug_table; bug < __stop___bug_table; bug++)
		if (bug->bug_addr == bugaddr)
			return bug;
	return module_find_bug(bugaddr);
}

enum bug_trap_type report_bug(unsigned long bugaddr, struct pt_regs *regs)
{
	const struct bug_entry *bug;
	const char *file = NULL;
	unsigned int line = 0;

	(void)regs;
	if (!is_valid_bugaddr(bugaddr))
		return BUG_TRAP_TYPE_NONE;

	bug = find_bug(bugaddr);
	if (bug) {
		file = (const char *)(unsigned long)bug->file;
		line = bug->line;
	}

	if (bug && (bug->flags & BUGFLAG_WARNING)) {
		printk(KERN_WARNING "------------[ cut here ]------------\n");
		if (file)
			printk(KERN_WARNING "WARNING: at %s:%u\n", file, line);
		else
			printk(KERN_WARNING "WARNING: at %p [verbose debug info unavailable]\n", (void *)bugaddr);
		// The module list and the register dump join here with their owners.
		print_oops_end_marker();
		add_taint(BUG_GET_TAINT(bug), LOCKDEP_STILL_OK);
		return BUG_TRAP_TYPE_WARN;
	}

	printk(KERN_DEFAULT "------------[ cut here ]------------\n");
	if (file)
		printk(KERN_CRIT "kernel BUG at %s:%u!\n", file, line);
	else
		printk(KERN_CRIT "Kernel BUG at %p [verbose debug info unavailable]\n", (void *)bugaddr);
	return BUG_TRAP_TYPE_BUG;
}
