// The legacy DMA controllers lose their state across suspend: on resume both are reset and every
// channel is given address 0 and count 0, and the cascade channel is unmasked again (without it
// the first controller's channels do not work).
#include <norvo/init.h>
#include <norvo/spinlock.h>
#include <norvo/syscore_ops.h>
#include <asm/io.h>

static DEFINE_SPINLOCK(i8237_lock);

static const u8 page_port[8] = { 0x87, 0x83, 0x81, 0x82, 0, 0x8b, 0x89, 0x8a };

static void dma_channel_zero(unsigned int ch)
{
	u16 addr = ch < 4 ? (u16)(ch << 1) : (u16)(0xc0 + ((ch & 3) << 2));
	u16 count = ch < 4 ? (u16)((ch << 1) + 1) : (u16)(0xc2 + ((ch & 3) << 2));
	u16 ff = ch < 4 ? 0x0c : 0xd8;	// the byte-pointer flip-flop

	if (page_port[ch])
		outb(0, page_port[ch]);
	outb(0, ff);
	outb(0, addr);
	outb(0, addr);
	// A count of 1 is stored as 0.
	outb(0, ff);
	outb(0, count);
	outb(0, count);
}

static void i8237A_resume(void)
{
	unsigned long flags;

	spin_lock_irqsave(&i8237_lock, flags);
	outb(0, 0x0d);
	outb(0, 0xda);
	for (unsigned ch = 0; ch < 8; ch++)
		dma_channel_zero(ch);
	outb(0, 0xd4);
	spin_unlock_irqrestore(&i8237_lock, flags);
}

static struct syscore_ops i8237_syscore_ops = {
	.node = {},
	.suspend = NULL,
	.resume = i8237A_resume,
	.shutdown = NULL,
};

static int __init i8237A_init_ops(void)
{
	register_syscore_ops(&i8237_syscore_ops);
	return 0;
}
device_initcall(i8237A_init_ops);
