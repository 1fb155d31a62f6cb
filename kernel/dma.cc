// Claims of the ISA DMA channels, and /proc/dma listing them. A claim is one atomic exchange on
// the channel's lock word, so two drivers asking at once cannot both get it; the name is written
// only by the one that did.
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/proc_fs.h>
#include <norvo/seq_file.h>
#include <norvo/fs.h>
#include <asm/cmpxchg.h>
#include <asm/dma.h>

int isa_dma_bridge_buggy;
EXPORT_SYMBOL(isa_dma_bridge_buggy);

struct dma_chan {
	int lock;
	const char *device_id;
};

// Channel 4 cascades the first controller into the second: it is never free.
static struct dma_chan dma_chan_busy[MAX_DMA_CHANNELS] = {
	{ 0, NULL }, { 0, NULL }, { 0, NULL }, { 0, NULL },
	{ 1, "cascade" }, { 0, NULL }, { 0, NULL }, { 0, NULL },
};

int request_dma(unsigned int dmanr, const char *device_id)
{
	if (dmanr >= MAX_DMA_CHANNELS)
		return -EINVAL;
	if (xchg(&dma_chan_busy[dmanr].lock, 1) != 0)
		return -EBUSY;
	dma_chan_busy[dmanr].device_id = device_id;
	return 0;
}
EXPORT_SYMBOL(request_dma);

void free_dma(unsigned int dmanr)
{
	if (dmanr >= MAX_DMA_CHANNELS) {
		printk(KERN_WARNING "Trying to free DMA%d\n", dmanr);
		return;
	}
	if (xchg(&dma_chan_busy[dmanr].lock, 0) == 0)
		printk(KERN_WARNING "Trying to free free DMA%d\n", dmanr);
}
EXPORT_SYMBOL(free_dma);

static int proc_dma_show(struct seq_file *m, void *)
{
	for (unsigned int i = 0; i < MAX_DMA_CHANNELS; i++)
		if (READ_ONCE(dma_chan_busy[i].lock))
			seq_printf(m, "%2d: %s\n", i, dma_chan_busy[i].device_id);
	return 0;
}

static int proc_dma_open(struct inode *, struct file *file)
{
	return single_open(file, proc_dma_show, NULL);
}

static const struct file_operations proc_dma_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_dma_open,
	.release = single_release,
};

static int __init proc_dma_init(void)
{
	proc_create("dma", 0, NULL, &proc_dma_operations);
	return 0;
}
device_initcall(proc_dma_init);
