// A board driver for the ISA NE2000 (QEMU's ne2k_isa) on the NS8390 core: probe and reset, the
// station address from the card's PROM, the card memory's page layout, and the four callbacks
// that move bytes between host and card memory through the remote-DMA data port.
//
// The callbacks run with the core's page_lock held (from the interrupt handler or the transmit
// path), which serialises the single remote-DMA engine; dmaing catches a nested use all the same.
// The cards are devices of the ISA bus (ne2k.0 and ne2k.1 below /sys/devices/isa): the first at
// io= and irq= (0x300 and 9 by default, QEMU's ne2k_isa settings), a second at io2= and irq2=
// when io2 is set (a guest that routes between two segments). A load succeeds only when every
// card asked for is found, as an ISA card cannot announce itself.
#include <nic8390.h>
#include <norvo/init.h>
#include <norvo/modinfo.h>
#include <norvo/moduleparam.h>
#include <norvo/netdevice.h>
#include <norvo/etherdevice.h>
#include <norvo/skbuff.h>
#include <norvo/interrupt.h>
#include <norvo/ioport.h>
#include <norvo/delay.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/isa.h>
#include <asm/cpufeature.h>
#include <asm/io.h>
#include <asm/processor.h>

static int io = 0x300;
module_param(io, int, 0444);
MODULE_PARM_DESC(io, "I/O base address of the card");
static int irq = 9;
module_param(irq, int, 0444);
MODULE_PARM_DESC(irq, "interrupt line of the card");
static int io2;
module_param(io2, int, 0444);
MODULE_PARM_DESC(io2, "I/O base address of a second card (0: none)");
static int irq2;
module_param(irq2, int, 0444);
MODULE_PARM_DESC(irq2, "interrupt line of the second card");

// Registers of the NE2000 board beyond the 8390's sixteen.
static constexpr unsigned int NE_DATAPORT = 0x10; // remote-DMA data, 8 or 16 bits wide
static constexpr unsigned int NE_RESET = 0x1f;    // a read starts a board reset
static constexpr unsigned int NE_IO_EXTENT = 0x20;

// Card memory of a 16-bit board: 16 KB at 0x4000, or 32 KB up to 0xC000 on a board that has
// it (QEMU's model has). The transmit area comes first, the receive ring after it.
static constexpr int NESM_START_PG = 0x40;
static constexpr int NESM_STOP_PG = 0x80;
static constexpr int NESM_STOP_PG_32K = 0xC0;
// PROM bytes 14 and 15 of an NE2000 (after undoubling).
static constexpr u8 NE_SIGNATURE = 0x57;

static constexpr unsigned int NE2K_MAX_CARDS = 2;

// The card of each bus device and what its probe said: a probe that fails leaves the device
// without a driver, which the bus does not report to the registration.
static struct net_device *ne2k_devs[NE2K_MAX_CARDS];
static int ne2k_probe_err[NE2K_MAX_CARDS];
// The card's line is masked by a test (the "stall" parameter).
static bool stalled;

static void ne2k_reset_8390(struct net_device *dev)
{
	unsigned long base = dev->base_addr;
	struct ei_device *ei_local = (struct ei_device *)netdev_priv(dev);

	outb(inb(base + NE_RESET), base + NE_RESET);
	ei_local->txing = 0;
	ei_local->dmaing = 0;
	// The board raises the reset bit of the interrupt status when it is done (well within 2 ms).
	for (int i = 0; i < 2000 && !(inb_p(base + EN0_ISR) & ENISR_RESET); i++)
		udelay(1);
	if (!(inb_p(base + EN0_ISR) & ENISR_RESET))
		netdev_warn(dev, "ne2k: reset did not complete\n");
	outb_p(ENISR_RESET, base + EN0_ISR);
}

// The 8390's registers as the core takes them (nic8390.h, io_nodelay): an emulated card gets no
// pause after each access. The probe runs before it knows, with the pauses.
static inline void ne2k_outb(const struct ei_device *ei_local, u8 v, unsigned long port)
{
	if (ei_local->io_nodelay)
		outb(v, port);
	else
		outb_p(v, port);
}

static inline u8 ne2k_inb(const struct ei_device *ei_local, unsigned long port)
{
	return ei_local->io_nodelay ? inb(port) : inb_p(port);
}

// The header read takes the frame's first bytes with it, so that a short frame then costs one
// remote-DMA set-up instead of two. Most of what a sender takes in is acknowledgements, and a
// TCP acknowledgement carries the timestamp option: Ethernet, IPv4 and TCP headers and 12 bytes
// of options, 66 bytes, longer than the shortest frame. What a shorter frame leaves of the
// prefix is whatever the ring held there, never handed up. A ring page holds 256 bytes, so
// header and prefix never run past the ring's end. Kept behind the core's private area (the
// probe allocates it, with the data port's width), valid only for the frame whose header was
// read last.
static constexpr int NE2K_PREFIX = ETH_HLEN + 20 + 20 + 12;

struct ne2k_prefix {
	// The data port moves 32 bits an access (ne2k_probe_dword()).
	bool dword;
	int offset; // card address of the frame's first byte, or -1
	u8 hdr[sizeof(struct e8390_pkt_hdr)];
	u8 data[NE2K_PREFIX];
};

static struct ne2k_prefix *ne2k_prefix(struct net_device *dev)
{
	return (struct ne2k_prefix *)((char *)netdev_priv(dev) + sizeof(struct ei_device));
}

// Reads count bytes of card memory at byte address `addr` into buf (even counts in 16-bit mode).
static void ne2k_remote_read(struct net_device *dev, unsigned int addr, u8 *buf, int count)
{
	unsigned long base = dev->base_addr;
	struct ei_device *ei_local = (struct ei_device *)netdev_priv(dev);

	ne2k_outb(ei_local, E8390_NODMA | E8390_PAGE0 | E8390_START, base + E8390_CMD);
	ne2k_outb(ei_local, count & 0xff, base + EN0_RCNTLO);
	ne2k_outb(ei_local, count >> 8, base + EN0_RCNTHI);
	ne2k_outb(ei_local, addr & 0xff, base + EN0_RSARLO);
	ne2k_outb(ei_local, addr >> 8, base + EN0_RSARHI);
	ne2k_outb(ei_local, E8390_RREAD | E8390_START, base + E8390_CMD);
	// One string instruction per transfer, not a loop of single reads: every frame the card
	// takes goes through here, and the words arrive in the order the card holds the bytes.
	if (ei_local->word16) {
		int done = 0;

		if (ne2k_prefix(dev)->dword) {
			done = count & ~3;
			insl(base + NE_DATAPORT, buf, count / 4);
		}
		insw(base + NE_DATAPORT, buf + done, (count - done) / 2);
		if (count & 1)
			buf[count - 1] = inw(base + NE_DATAPORT) & 0xff;
	} else {
		insb(base + NE_DATAPORT, buf, count);
	}
	ne2k_outb(ei_local, ENISR_RDC, base + EN0_ISR);
}

static void ne2k_get_8390_hdr(struct net_device *dev, struct e8390_pkt_hdr *hdr, int ring_page)
{
	struct ei_device *ei_local = (struct ei_device *)netdev_priv(dev);
	struct ne2k_prefix *p = ne2k_prefix(dev);

	static_assert(offsetof(struct ne2k_prefix, data) ==
		      offsetof(struct ne2k_prefix, hdr) + sizeof(p->hdr), "one transfer");
	static_assert((sizeof(p->hdr) + sizeof(p->data)) % 2 == 0 &&
		      sizeof(p->hdr) + sizeof(p->data) <= 256, "whole words, within one page");
	p->offset = -1;
	if (ei_local->dmaing) {
		netdev_err(dev, "ne2k: remote DMA conflict in get_8390_hdr\n");
		memset(hdr, 0, sizeof(*hdr));
		return;
	}
	ei_local->dmaing = 1;
	ne2k_remote_read(dev, ring_page << 8, p->hdr, sizeof(p->hdr) + sizeof(p->data));
	ei_local->dmaing = 0;
	p->offset = (ring_page << 8) + (int)sizeof(p->hdr);
	hdr->status = p->hdr[0];
	hdr->next = p->hdr[1];
	hdr->count = p->hdr[2] | p->hdr[3] << 8; // little-endian on the card
}

// The frame may run past the ring's end: its tail is at the ring's start.
static void ne2k_block_input(struct net_device *dev, int count, struct sk_buff *skb,
			     int ring_offset)
{
	struct ei_device *ei_local = (struct ei_device *)netdev_priv(dev);
	struct ne2k_prefix *p = ne2k_prefix(dev);
	int ring_end = ei_local->stop_page << 8;
	u8 *buf = skb->data;

	if (ei_local->dmaing) {
		netdev_err(dev, "ne2k: remote DMA conflict in block_input\n");
		return;
	}
	if (ring_offset == p->offset && count > 0) {
		int have = min_t(int, count, (int)sizeof(p->data));

		memcpy(buf, p->data, have);
		buf += have;
		count -= have;
		ring_offset += have;
		if (ring_offset >= ring_end)
			ring_offset = ei_local->rx_start_page << 8;
	}
	p->offset = -1;
	if (count <= 0)
		return;
	ei_local->dmaing = 1;
	if (ring_offset + count > ring_end) {
		int first = ring_end - ring_offset;

		ne2k_remote_read(dev, ring_offset, buf, first);
		ne2k_remote_read(dev, ei_local->rx_start_page << 8, buf + first, count - first);
	} else {
		ne2k_remote_read(dev, ring_offset, buf, count);
	}
	ei_local->dmaing = 0;
}

static void ne2k_block_output(struct net_device *dev, int count, const unsigned char *buf,
			      int start_page)
{
	unsigned long base = dev->base_addr;
	struct ei_device *ei_local = (struct ei_device *)netdev_priv(dev);
	int n = count;

	if (ei_local->dmaing) {
		netdev_err(dev, "ne2k: remote DMA conflict in block_output\n");
		return;
	}
	ei_local->dmaing = 1;
	// A 16-bit board moves words: an odd count takes one byte more.
	if (ei_local->word16 && (n & 1))
		n++;
	ne2k_outb(ei_local, E8390_NODMA | E8390_PAGE0 | E8390_START, base + E8390_CMD);
	ne2k_outb(ei_local, ENISR_RDC, base + EN0_ISR);
	ne2k_outb(ei_local, n & 0xff, base + EN0_RCNTLO);
	ne2k_outb(ei_local, n >> 8, base + EN0_RCNTHI);
	ne2k_outb(ei_local, 0x00, base + EN0_RSARLO);
	ne2k_outb(ei_local, start_page, base + EN0_RSARHI);
	ne2k_outb(ei_local, E8390_RWRITE | E8390_START, base + E8390_CMD);
	// As in ne2k_remote_read(): every frame sent is copied here, a string instruction at a time.
	if (ei_local->word16) {
		int done = 0;

		if (ne2k_prefix(dev)->dword) {
			done = count & ~3;
			outsl(base + NE_DATAPORT, buf, count / 4);
		}
		outsw(base + NE_DATAPORT, buf + done, (count - done) / 2);
		if (count & 1)
			outw(buf[count - 1], base + NE_DATAPORT);
	} else {
		outsb(base + NE_DATAPORT, buf, count);
	}
	// The transfer ends with the remote-DMA-complete bit.
	for (int i = 0; i < 2000 && !(ne2k_inb(ei_local, base + EN0_ISR) & ENISR_RDC); i++)
		udelay(1);
	ne2k_outb(ei_local, ENISR_RDC, base + EN0_ISR);
	ei_local->dmaing = 0;
}

// Where card memory ends: 32 KB when the pages above the first 16 KB keep what is written to
// them without touching the first page. A 16 KB board ignores those writes, reads back something
// else there (nothing, or its address PROM) or mirrors its first 16 KB into them. The receive
// ring takes all of it: while the host is late (a busy CPU, a guest whose processor is not
// running), the frames arriving meanwhile wait in the ring, and what does not fit is lost to
// the card, which is loss that TCP pays for with retransmissions and a halved window.
static int ne2k_stop_page(struct net_device *dev)
{
	static const struct {
		int page;
		u8 pattern[4];
	} marks[] = {
		{ NESM_START_PG, { 0x5a, 0xa5, 0x3c, 0xc3 } },
		{ NESM_STOP_PG, { 0xa5, 0x5a, 0xc3, 0x3c } },
		{ NESM_STOP_PG_32K - 1, { 0x96, 0x69, 0x0f, 0xf0 } },
	};
	struct ei_device *ei_local = (struct ei_device *)netdev_priv(dev);

	// The PROM was read a byte at a time; the data port must move what the callbacks move.
	if (ei_local->word16)
		outb_p(ENDCFG_BASE | ENDCFG_WTS, dev->base_addr + EN0_DCFG);
	// All written first: a mirror shows as the later write over the earlier one.
	for (const auto &m : marks)
		ne2k_block_output(dev, sizeof(m.pattern), m.pattern, m.page);
	for (const auto &m : marks) {
		u8 got[sizeof(m.pattern)];

		ne2k_remote_read(dev, m.page << 8, got, sizeof(got));
		for (unsigned int i = 0; i < sizeof(got); i++)
			if (got[i] != m.pattern[i])
				return NESM_STOP_PG;
	}
	return NESM_STOP_PG_32K;
}

// Whether the data port moves 32 bits an access, which the emulated card's does: half the port
// accesses of every frame moved, each as costly as a register's. Asked of the emulated card only
// (an ISA bus splits the wider access in two at neighbouring ports), and found by moving a
// pattern each way, 32 bits an access against 16: a port that splits or refuses the wider access
// reads back something else, and the card keeps the 16-bit moves.
static bool ne2k_probe_dword(struct net_device *dev)
{
	static const u8 pattern[8] = { 0x11, 0x22, 0x33, 0x44, 0xa5, 0x5a, 0xc3, 0x3c };
	struct ei_device *ei_local = (struct ei_device *)netdev_priv(dev);
	struct ne2k_prefix *p = ne2k_prefix(dev);
	u8 got[sizeof(pattern)];
	bool same = true;

	if (!ei_local->word16)
		return false;
	for (int way = 0; way < 2 && same; way++) {
		p->dword = way == 0;
		ne2k_block_output(dev, sizeof(pattern), pattern, NESM_START_PG);
		p->dword = way == 1;
		memset(got, 0, sizeof(got));
		ne2k_remote_read(dev, NESM_START_PG << 8, got, sizeof(got));
		for (unsigned int i = 0; i < sizeof(got); i++)
			same = same && got[i] == pattern[i];
	}
	p->dword = false;
	return same;
}

// Reads the 32-byte station-address PROM in byte mode. A 16-bit board doubles every byte.
static int ne2k_read_prom(struct net_device *dev, u8 *addr, bool *word16)
{
	unsigned long base = dev->base_addr;
	u8 prom[32];
	bool doubled = true;

	outb_p(E8390_NODMA | E8390_PAGE0 | E8390_STOP, base + E8390_CMD);
	outb_p(ENDCFG_BASE, base + EN0_DCFG);
	outb_p(0x00, base + EN0_RCNTLO);
	outb_p(0x00, base + EN0_RCNTHI);
	outb_p(0x00, base + EN0_IMR);
	outb_p(0xff, base + EN0_ISR);
	outb_p(E8390_RXOFF, base + EN0_RXCR);
	outb_p(E8390_TXOFF, base + EN0_TXCR);
	outb_p(sizeof(prom), base + EN0_RCNTLO);
	outb_p(0x00, base + EN0_RCNTHI);
	outb_p(0x00, base + EN0_RSARLO);
	outb_p(0x00, base + EN0_RSARHI);
	outb_p(E8390_RREAD | E8390_START, base + E8390_CMD);
	for (unsigned int i = 0; i < sizeof(prom); i++)
		prom[i] = inb(base + NE_DATAPORT);
	outb_p(ENISR_RDC, base + EN0_ISR);

	for (unsigned int i = 0; i < sizeof(prom); i += 2)
		if (prom[i] != prom[i + 1])
			doubled = false;
	if (doubled)
		for (unsigned int i = 0; i < 16; i++)
			prom[i] = prom[2 * i];
	if (prom[14] != NE_SIGNATURE || prom[15] != NE_SIGNATURE)
		return -ENODEV;
	memcpy(addr, prom, ETH_ALEN);
	*word16 = doubled;
	return 0;
}

// The test hook: masks or unmasks the card's interrupt line, as a card whose interrupt is lost
// would look to the driver (transmissions complete unseen, the watchdog must recover).
static int ne2k_set_stall(const char *val, const struct kernel_param *kp)
{
	(void)kp;
	bool on;

	if (!val || (val[0] != '0' && val[0] != '1') || (val[1] && val[1] != '\n'))
		return -EINVAL;
	on = val[0] == '1';
	if (!ne2k_devs[0])
		return -ENODEV;
	if (on && !stalled)
		disable_irq(ne2k_devs[0]->irq);
	else if (!on && stalled)
		enable_irq(ne2k_devs[0]->irq);
	stalled = on;
	return 0;
}

static int ne2k_get_stall(char *buffer, const struct kernel_param *kp)
{
	(void)kp;
	buffer[0] = stalled ? '1' : '0';
	buffer[1] = '\n';
	return 2;
}

static const struct kernel_param_ops ne2k_stall_ops = {
	.set = ne2k_set_stall,
	.get = ne2k_get_stall,
};
module_param_cb(stall, &ne2k_stall_ops, NULL, 0644);
MODULE_PARM_DESC(stall, "test only: 1 masks the card's interrupt line, 0 unmasks it");

static int ne2k_probe_card(struct device *parent, int io, int irq, struct net_device **devp)
{
	struct net_device *dev;
	struct ei_device *ei_local;
	u8 addr[ETH_ALEN];
	bool word16 = false;
	int err;

	if (io <= 0 || io > 0xffff - (int)NE_IO_EXTENT || irq <= 0 || irq > 15)
		return -EINVAL;
	if (!request_region(io, NE_IO_EXTENT, "ne2k"))
		return -EBUSY;

	dev = __alloc_ei_netdev(sizeof(struct ne2k_prefix));
	if (!dev) {
		err = -ENOMEM;
		goto release_region;
	}
	dev->base_addr = io;
	dev->irq = irq;
	SET_NETDEV_DEV(dev, parent);

	// Nothing decodes the port: an empty bus reads all ones.
	if (inb_p(io + E8390_CMD) == 0xff) {
		err = -ENODEV;
		goto free_dev;
	}
	ne2k_reset_8390(dev);
	err = ne2k_read_prom(dev, addr, &word16);
	if (err) {
		pr_info("ne2k: no NE2000 at %#x\n", io);
		goto free_dev;
	}
	memcpy(dev->dev_addr, addr, ETH_ALEN);

	ei_local = (struct ei_device *)netdev_priv(dev);
	ei_local->name = "NE2000";
	ei_local->word16 = word16;
	ei_local->tx_start_page = NESM_START_PG;
	ei_local->rx_start_page = NESM_START_PG + TX_PAGES;
	ei_local->stop_page = ne2k_stop_page(dev);
	// An ISA card under a hypervisor is the hypervisor's model of one (no ISA card is passed
	// through to a guest), and the model fences its ring by a rule of its own.
	ei_local->emulated_ring = (cpuid_ecx(1) >> (X86_FEATURE_HYPERVISOR & 31)) & 1;
	// Nor does the model need the pauses an ISA bus takes between register accesses.
	ei_local->io_nodelay = ei_local->emulated_ring;
	ne2k_prefix(dev)->dword = ei_local->emulated_ring && ne2k_probe_dword(dev);
	// The core writes that fence as a page below the ring, the fence less the ring's size: a
	// ring longer than the pages below it would leave no page number to write. The pages
	// between the transmit area and the ring then go unused.
	if (ei_local->emulated_ring)
		ei_local->rx_start_page = max_t(int, ei_local->rx_start_page, ei_local->stop_page / 2 + 1);
	ei_local->reset_8390 = ne2k_reset_8390;
	ei_local->get_8390_hdr = ne2k_get_8390_hdr;
	ei_local->block_input = ne2k_block_input;
	ei_local->block_output = ne2k_block_output;

	err = request_irq(irq, ei_interrupt, 0, "ne2k", dev);
	if (err)
		goto free_dev;
	{
		unsigned long flags;

		spin_lock_irqsave(&ei_local->page_lock, flags);
		NS8390_init(dev, 0);
		spin_unlock_irqrestore(&ei_local->page_lock, flags);
	}
	err = register_netdev(dev);
	if (err)
		goto free_irq;
	*devp = dev;
	netdev_info(dev, "NE2000 (%d-bit, %d KB) at %#x, irq %d, %pM\n", word16 ? 16 : 8,
		    (ei_local->stop_page - NESM_START_PG) / 4, io, irq, dev->dev_addr);
	return 0;

free_irq:
	free_irq(irq, dev);
free_dev:
	free_netdev(dev);
release_region:
	release_region(io, NE_IO_EXTENT);
	return err;
}

static void ne2k_remove(struct net_device *dev)
{
	unregister_netdev(dev);
	free_irq(dev->irq, dev);
	release_region(dev->base_addr, NE_IO_EXTENT);
	free_netdev(dev);
}

static int ne2k_card_io(unsigned int id)
{
	return id == 0 ? io : io2;
}

static int ne2k_card_irq(unsigned int id)
{
	return id == 0 ? irq : irq2;
}

static int ne2k_isa_match(struct device *, unsigned int id)
{
	return id == 0 || io2;
}

static int ne2k_isa_probe(struct device *dev, unsigned int id)
{
	int err = ne2k_probe_card(dev, ne2k_card_io(id), ne2k_card_irq(id), &ne2k_devs[id]);

	ne2k_probe_err[id] = err;
	return err;
}

static int ne2k_isa_remove(struct device *, unsigned int id)
{
	if (id == 0 && stalled) {
		enable_irq(ne2k_devs[0]->irq);
		stalled = false;
	}
	if (ne2k_devs[id])
		ne2k_remove(ne2k_devs[id]);
	ne2k_devs[id] = NULL;
	return 0;
}

static struct isa_driver ne2k_isa_driver = {
	.match = ne2k_isa_match,
	.probe = ne2k_isa_probe,
	.remove = ne2k_isa_remove,
	.driver = { .name = "ne2k" },
};

static int __init ne2k_init(void)
{
	int err;

	for (unsigned int id = 0; id < NE2K_MAX_CARDS; id++)
		ne2k_probe_err[id] = -ENODEV;
	err = isa_register_driver(&ne2k_isa_driver, NE2K_MAX_CARDS);
	if (err)
		return err;
	for (unsigned int id = 0; id < NE2K_MAX_CARDS; id++) {
		if (ne2k_isa_match(NULL, id) && !ne2k_devs[id]) {
			isa_unregister_driver(&ne2k_isa_driver);
			return ne2k_probe_err[id];
		}
	}
	return 0;
}

static void __exit ne2k_exit(void)
{
	isa_unregister_driver(&ne2k_isa_driver);
}

module_init(ne2k_init);
module_exit(ne2k_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("ISA NE2000 board driver for the NS8390 core");
