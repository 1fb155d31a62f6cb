// The text file /proc/crypto, listing every registered algorithm and larval newest first, and
// the read-only sysctl crypto/fips_enabled.
//
// A reader holds crypto_alg_sem for reading from start to stop of each read call, so the list
// cannot change under the iterator; registrations wait for the end of the current read call.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/fs.h>
#include <norvo/module.h>
#include <norvo/proc_fs.h>
#include <norvo/seq_file.h>
#include <norvo/sysctl.h>
#include <norvo/fips.h>
#include "internal.h"

// Reads of the text file run through seq_file, which brackets a walk over crypto_alg_list with
// c_start and c_stop and calls c_show for one record at a time. The sysctl is a one-entry table
// that exposes the fips_enabled integer through the stock handler. crypto_init_proc sets up both
// and crypto_exit_proc removes both.
static struct ctl_table crypto_sysctl_table[] = {
	{
		.procname = "fips_enabled",
		.data = &fips_enabled,
		.maxlen = sizeof(int),
		.mode = 0444,
		.proc_handler = proc_dointvec,
	},
	{},
};

// Kept from registration because crypto_exit_proc needs it to unregister the table.
static struct ctl_table_header *crypto_sysctls;

static void *c_start(struct seq_file *m, loff_t *pos)
{
	(void)m;
	// Taken even when the position is past the end and NULL is returned: seq_file calls c_stop in
	// that case too, so its unconditional up_read stays balanced.
	down_read(&crypto_alg_sem);
	return seq_list_start(&crypto_alg_list, *pos);
}

static void *c_next(struct seq_file *m, void *p, loff_t *pos)
{
	(void)m;
	return seq_list_next(p, &crypto_alg_list, pos);
}

static void c_stop(struct seq_file *m, void *p)
{
	(void)m;
	(void)p;
	up_read(&crypto_alg_sem);
}

static int c_show(struct seq_file *m, void *p)
{
	// The iterator hands over the embedded cra_list link, not the algorithm itself.
	struct crypto_alg *alg = list_entry((struct list_head *)p, struct crypto_alg, cra_list);

	seq_printf(m, "name         : %s\n", alg->cra_name);
	seq_printf(m, "driver       : %s\n", alg->cra_driver_name);
	seq_printf(m, "module       : %s\n", alg->cra_module ? alg->cra_module->name : "kernel");
	seq_printf(m, "priority     : %d\n", alg->cra_priority);
	seq_printf(m, "refcnt       : %d\n", atomic_read(&alg->cra_refcnt));
	seq_printf(m, "selftest     : %s\n",
		   (alg->cra_flags & CRYPTO_F_TESTED) ? "passed" : "unknown");
	seq_printf(m, "internal     : %s\n", (alg->cra_flags & CRYPTO_F_INTERNAL) ? "yes" : "no");

	// A larval is handled before any type-specific code, so neither a show hook nor the switch
	// below runs on it.
	if (alg->cra_flags & CRYPTO_F_LARVAL) {
		seq_printf(m, "type         : larval\n");
		seq_printf(m, "flags        : 0x%x\n", alg->cra_flags);
		goto out;
	}

	// Types with a show hook print their own lines. The switch serves the rest, such as "lzo",
	// which sets CRYPTO_T_COMPRESS but no cra_type, or pcomp, whose type object has no show hook.
	if (alg->cra_type && alg->cra_type->show) {
		alg->cra_type->show(m, alg);
		goto out;
	}

	switch (alg->cra_flags & CRYPTO_F_TYPE_MASK) {
	case CRYPTO_T_CIPHER:
		seq_printf(m, "type         : cipher\n");
		seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
		seq_printf(m, "min keysize  : %u\n", alg->cra_u.cipher.cia_min_keysize);
		seq_printf(m, "max keysize  : %u\n", alg->cra_u.cipher.cia_max_keysize);
		break;
	case CRYPTO_T_COMPRESS:
		seq_printf(m, "type         : compression\n");
		break;
	default:
		seq_printf(m, "type         : unknown\n");
		break;
	}

out:
	// Every path ends here, so a blank line closes each record, larvals included.
	seq_putc(m, '\n');
	return 0;
}

static const struct seq_operations crypto_seq_ops = {
	.start = c_start,
	.stop = c_stop,
	.next = c_next,
	.show = c_show,
};

static int crypto_info_open(struct inode *inode, struct file *file)
{
	(void)inode;
	return seq_open(file, &crypto_seq_ops);
}

static const struct file_operations proc_crypto_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = crypto_info_open,
	.release = seq_release,
};

void __init crypto_init_proc(void)
{
	proc_create("crypto", 0, NULL, &proc_crypto_ops);
	crypto_sysctls = register_sysctl("crypto", crypto_sysctl_table);
}

void crypto_exit_proc(void)
{
	unregister_sysctl_table(crypto_sysctls);
	remove_proc_entry("crypto", NULL);
}
