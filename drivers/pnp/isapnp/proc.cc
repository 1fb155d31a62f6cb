// /proc/bus/isapnp: a directory per card, named by its card select number, with a file per
// logical device holding its 256 configuration registers, read through the shared ports.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/proc_fs.h>
#include <norvo/fs.h>
#include <norvo/uaccess.h>
#include <norvo/stat.h>
#include "isapnp.h"

// Builds the proc tree from the protocol's card list and serves reads of its files from the cards'
// registers. Each file carries its pnp_dev as data, which the read handler passes to
// isapnp_proc_read_dev(), so the tree has to come down before those devices go away.
#define ISAPNP_PROC_SIZE 256

static struct proc_dir_entry *isapnp_proc_bus_dir;

static loff_t isapnp_proc_bus_lseek(struct file *file, loff_t off, int whence)
{
	return fixed_size_llseek(file, off, whence, ISAPNP_PROC_SIZE);
}

// Reads are cut at the end of the 256 registers: 300 bytes from 200 become 56, and from 256 on the
// answer is 0. *ppos moves only on success.
ssize_t isapnp_proc_read_dev(struct pnp_dev *dev, char __user *buf, size_t nbytes, loff_t *ppos)
{
	loff_t pos = *ppos;
	size_t size = ISAPNP_PROC_SIZE;

	if (pos < 0 || pos >= ISAPNP_PROC_SIZE)
		return 0;
	if (nbytes > size - pos)
		nbytes = size - pos;
	if (!access_ok(VERIFY_WRITE, buf, nbytes))
		return -EINVAL;
	// Opens the configuration cycle for this device; from here each way out has to call
	// isapnp_cfg_end(), the failed put_user() included.
	if (isapnp_cfg_begin(dev->card->number, dev->number))
		return -EINVAL;
	for (size_t i = 0; i < nbytes; i++) {
		unsigned char val = isapnp_read_byte(pos + i);

		if (put_user(val, buf + i)) {
			isapnp_cfg_end();
			return -EFAULT;
		}
	}
	isapnp_cfg_end();
	*ppos = pos + nbytes;
	return nbytes;
}

static ssize_t isapnp_proc_bus_read(struct file *file, char __user *buf, size_t nbytes,
				    loff_t *ppos)
{
	struct pnp_dev *dev = (struct pnp_dev *)PDE_DATA(file_inode(file));

	return isapnp_proc_read_dev(dev, buf, nbytes, ppos);
}

static const struct file_operations isapnp_proc_bus_file_operations = {
	.llseek = isapnp_proc_bus_lseek,
	.read = isapnp_proc_bus_read,
};

static int isapnp_proc_attach_device(struct pnp_dev *dev)
{
	struct pnp_card *card = dev->card;
	struct proc_dir_entry *de, *e;
	char name[16];

	// The card's first device creates the directory, and later ones find it in procdir.
	de = (struct proc_dir_entry *)card->procdir;
	if (!de) {
		sprintf(name, "%02x", card->number);
		de = proc_mkdir(name, isapnp_proc_bus_dir);
		card->procdir = de;
		if (!de)
			return -ENOMEM;
	}
	sprintf(name, "%02x", dev->number);
	e = proc_create_data(name, S_IFREG | 0444, de, &isapnp_proc_bus_file_operations, dev);
	dev->procent = e;
	if (!e)
		return -ENOMEM;
	proc_set_size(e, ISAPNP_PROC_SIZE);
	return 0;
}

int isapnp_proc_init(void)
{
	struct pnp_card *card;
	struct pnp_dev *dev;

	isapnp_proc_bus_dir = proc_mkdir("bus/isapnp", NULL);
	if (!isapnp_proc_bus_dir)
		return -ENOMEM;
	list_for_each_entry(card, &isapnp_protocol.cards, protocol_list) {
		card_for_each_dev(card, dev)
			isapnp_proc_attach_device(dev);
	}
	return 0;
}

// Takes the tree down again (the suite's cards come and go).
void isapnp_proc_done(void)
{
	struct pnp_card *card;
	struct pnp_dev *dev;

	// Clears the pointers before proc_remove() frees the whole tree, so none is left dangling and
	// a later init creates the directories anew.
	list_for_each_entry(card, &isapnp_protocol.cards, protocol_list) {
		card_for_each_dev(card, dev)
			dev->procent = NULL;
		card->procdir = NULL;
	}
	proc_remove(isapnp_proc_bus_dir);
	isapnp_proc_bus_dir = NULL;
}
