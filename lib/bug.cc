// The bug table: each trapping check leaves an entry naming its ud2 instruction, source place and
// kind; report_bug() turns a trap at such an instruction into a warning or a fatal report.
//
// The kernel's table is searched linearly: it is consulted only when a check has fired.
#include <norvo/bug.h>
#include <norvo/panic.h>
#include <norvo/printk.h>
#include <asm/sections.h>

// The table's bounds come from the linker for the section; this keeps the section, and so its
// bounds, present when no check has placed an entry.
asm(".pushsection __bug_table,\"aw\"\n.popsection");

const struct bug_entry *find_bug(unsigned long bugaddr)
{
	// Modules' tables join this search with the module loader.
	for (const struct bug_entry *bug = __start___bug_table; bug < __stop___bug_table; bug++)
		if (bug->bug_addr == bugaddr)
			return bug;
	return NULL;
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
