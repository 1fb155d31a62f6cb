// The NS8390 core's receive path against a model of the chip: frames land in the ring while the
// driver walks it, at the moment it acknowledges the received bit, and into a ring that is full
// with its interrupt pending while the host goes on sending. The model's interrupt line follows
// status and mask as the card's does, and the cases deliver the handler only on a rising edge,
// as the edge-triggered ISA line does: a frame that is left in the ring without its status bit
// set never gets an interrupt again. The cases marked so take frames by the emulated card's
// ring-full rule instead of the chip's (see emulated_room()).
//
// The transmit cases put the core's handler on a line of a fake controller (edge flow): the
// model raises it at once where interrupts are on, as the controller does, and holds the edge
// while this CPU's interrupts are off, as the local APIC does, until the case delivers it.
//
// The core is compiled into this suite with its register accessors bound to the model (the card
// cannot be reached through real ports here); its exports and module glue stay out of the image.
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/moduleparam.h>
#include <norvo/modinfo.h>
#include <norvo/ktest.h>
#include <norvo/irq.h>
#include <norvo/irqdesc.h>
#include <norvo/netdevice.h>
#include <norvo/etherdevice.h>
#include <norvo/skbuff.h>
#include <norvo/string.h>
#include <norvo/bottom_half.h>
#include <net/sch_generic.h>
#include <asm/irqflags.h>
#include "../../modules/nic8390/nic8390.h"
#include "../../kernel/irq/irq_fixture.h"

static void model_outb(u8 v, unsigned long port);
static u8 model_inb(unsigned long port);
static int model_netif_rx(struct sk_buff *skb);
// The frames stop at the suite: the device is not the stack's.
#define netif_rx(skb) model_netif_rx(skb)
#define EI_CHIP_MODEL
static inline void ei_outb(u8 v, unsigned long port) { model_outb(v, port); }
static inline u8 ei_inb(unsigned long port) { return model_inb(port); }
static inline void ei_io_delay(void) {}

#undef EXPORT_SYMBOL
#define EXPORT_SYMBOL(sym) static_assert(true, "")
#undef module_param
#define module_param(name, type, perm) static_assert(true, "")
#undef module_init
#define module_init(fn) static_assert(sizeof(&fn) != 0, "")
#undef module_exit
#define module_exit(fn) static_assert(sizeof(&fn) != 0, "")
#include "../../modules/nic8390/nic8390.cc"

static constexpr unsigned long MODEL_BASE = 0x7c00;
static constexpr u8 RX_START = 0x4c, RX_STOP = 0x80;
static constexpr int RING_PAGES = RX_STOP - RX_START;
static const u8 model_mac[ETH_ALEN] = { 0x52, 0x54, 0x00, 0x12, 0x34, 0x01 };

// The chip as the core sees it: registers, card memory, and the wire's side.
struct model_chip {
	u8 cmd, isr, imr, bnry, curr, pstart, pstop, tsr;
	u8 mem[256 * 256];
	int edges;       // rising edges of the line not yet delivered
	int backlog;     // frames on the wire, taken as soon as the ring has room
	int land_at_ack; // frames that land just before the next received-bit acknowledgement
	int landed;      // frames written into the ring
	int handed;      // frames handed up, in order
	int out_of_order;
	int frame_len;   // bytes per frame, header not counted
	int small_first; // the first this many frames landed are of the shortest length instead
	bool emulated;   // the ring-full rule of the emulated card (see emulated_room())
	// Frames that land between two register accesses of the driver: after the access that
	// brings at_access[i] to zero, burst[i] frames come in at once; the emulated card drops
	// what finds no room.
	int at_access[2], burst[2];
	int dropped;
	int line;        // a descriptor's line the handler is on, or 0: edges wait for the case
	int sent_len;    // the last frame written to a transmit buffer
};
KTEST_BIG_STATIC(struct model_chip, m, 1);

static bool model_line(void)
{
	return (m->isr & m->imr) != 0;
}

// The chip writes up to, not onto, the boundary page: it stops when the page it moves on to,
// wrapping at the ring's end, is the boundary. A boundary outside the ring is never that page,
// and the chip then writes on over whatever the ring holds.
static int ring_free_pages(void)
{
	int page = m->curr;

	for (int free = 0; free < RING_PAGES; free++) {
		if (page == m->bnry)
			return free;
		if (++page == m->pstop)
			page = m->pstart;
	}
	return 256;
}

// The emulated card takes a frame whenever a frame of the greatest length would fit between the
// current page and the boundary, read straight from the two registers: current == boundary is an
// empty ring to it, and it never looks at the frame's own length.
static bool emulated_room(void)
{
	int index = m->curr << 8, boundary = m->bnry << 8;
	int avail = index < boundary ? boundary - index : (RING_PAGES << 8) - (index - boundary);

	return avail >= 1514 + 4;
}

static int model_frame_len(int n)
{
	return n < m->small_first ? 60 : m->frame_len;
}

static bool model_land_one(void)
{
	int len = model_frame_len(m->landed);
	int pages = (len + 4 + 255) / 256;
	int next = m->curr + pages;
	int count = len + 4;
	unsigned int addr;

	if (!m->pstop || (m->emulated ? !emulated_room() : ring_free_pages() < pages))
		return false;
	if (next >= m->pstop)
		next -= RING_PAGES;
	addr = m->curr << 8;
	m->mem[addr] = ENRSR_RXOK;
	m->mem[addr + 1] = (u8)next;
	m->mem[addr + 2] = (u8)count;
	m->mem[addr + 3] = (u8)(count >> 8);
	for (int i = 0; i < len; i++) {
		unsigned int a = addr + 4 + i;
		u8 b = i < ETH_ALEN ? model_mac[i] : i == 12 ? 0x88 : i == 13 ? 0xb5 : (u8)m->landed;

		if (a >= (unsigned int)m->pstop << 8)
			a -= RING_PAGES << 8;
		m->mem[a] = b;
	}
	m->curr = (u8)next;
	m->landed++;
	m->isr |= ENISR_RX;
	return true;
}

static void model_land(int *frames);

// One register access is over: the frames timed to come after it do.
static void model_accessed(void)
{
	for (int i = 0; i < 2; i++) {
		if (m->at_access[i] <= 0 || --m->at_access[i] != 0)
			continue;
		model_land(&m->burst[i]);
		m->dropped += m->burst[i];
		m->burst[i] = 0;
	}
}

static void model_edge(void)
{
	unsigned long flags;

	if (!m->line) {
		m->edges++;
		return;
	}
	// Held while this CPU's interrupts are off: one request bit, however many edges.
	if (irqs_disabled()) {
		m->edges = 1;
		return;
	}
	flags = arch_local_irq_save();
	generic_handle_irq((unsigned int)m->line);
	arch_local_irq_restore(flags);
}

static void model_set(u8 *reg, u8 v)
{
	bool was = model_line();

	*reg = v;
	if (!was && model_line())
		model_edge();
}

static void model_land(int *frames)
{
	bool was = model_line();

	while (*frames > 0 && model_land_one())
		(*frames)--;
	if (!was && model_line())
		m->edges++;
}

static void model_write(u8 v, unsigned long port);

static void model_outb(u8 v, unsigned long port)
{
	model_write(v, port);
	model_accessed();
}

static void model_write(u8 v, unsigned long port)
{
	unsigned int reg = (unsigned int)(port - MODEL_BASE);
	bool page1 = m->cmd & E8390_PAGE1;

	if (reg == E8390_CMD) {
		m->cmd = v;
		// A frame goes out at once.
		if ((v & E8390_TRANS) && (v & E8390_START)) {
			m->cmd &= ~E8390_TRANS;
			m->tsr = ENTSR_PTX;
			model_set(&m->isr, m->isr | ENISR_TX);
		}
		return;
	}
	if (page1) {
		if (reg == EN1_CURPAG) {
			m->curr = v;
			// The card sent back to the ring's start may have room again.
			model_land(&m->backlog);
		}
		return;
	}
	switch (reg) {
	case EN0_STARTPG:
		m->pstart = v;
		break;
	case EN0_STOPPG:
		m->pstop = v;
		break;
	case EN0_BOUNDARY:
		m->bnry = v;
		// Room in the ring: the wire's next frames come in.
		model_land(&m->backlog);
		break;
	case EN0_ISR:
		if (v & ENISR_RX)
			model_land(&m->land_at_ack);
		model_set(&m->isr, m->isr & ~v);
		break;
	case EN0_IMR:
		model_set(&m->imr, v);
		break;
	default:
		break;
	}
}

static u8 model_read(unsigned long port);

static u8 model_inb(unsigned long port)
{
	u8 v = model_read(port);

	model_accessed();
	return v;
}

static u8 model_read(unsigned long port)
{
	unsigned int reg = (unsigned int)(port - MODEL_BASE);

	if (reg == E8390_CMD)
		return m->cmd;
	if (m->cmd & E8390_PAGE1)
		return reg == EN1_CURPAG ? m->curr : 0;
	switch (reg) {
	case EN0_BOUNDARY:
		return m->bnry;
	case EN0_ISR:
		return m->isr;
	case EN0_TSR:
		return m->tsr;
	default:
		return 0;
	}
}

static int model_netif_rx(struct sk_buff *skb)
{
	// Each frame carries its landing number (low byte) after the Ethernet header.
	if (skb->len != (unsigned int)model_frame_len(m->handed) - ETH_HLEN ||
	    skb->data[0] != (u8)m->handed)
		m->out_of_order++;
	m->handed++;
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

// The board's callbacks, reading the model's card memory.
static void model_get_hdr(struct net_device *, struct e8390_pkt_hdr *hdr, int ring_page)
{
	const u8 *p = &m->mem[ring_page << 8];

	hdr->status = p[0];
	hdr->next = p[1];
	hdr->count = (u16)(p[2] | p[3] << 8);
}

static void model_block_input(struct net_device *, int count, struct sk_buff *skb, int offset)
{
	for (int i = 0; i < count; i++) {
		int a = offset + i;

		if (a >= RX_STOP << 8)
			a -= RING_PAGES << 8;
		skb->data[i] = m->mem[a];
	}
}

static void model_block_output(struct net_device *, int count, const unsigned char *buf,
			       int start_page)
{
	memcpy(&m->mem[start_page << 8], buf, count);
	if (start_page < RX_START)
		m->sent_len = count;
}
static void model_reset(struct net_device *) {}

// An interrupt number without a descriptor: the transmit path's disable and enable of the line
// are then no-ops, and nothing else can deliver the core's handler.
static int unused_irq(void)
{
	for (int irq = nr_irqs - 1; irq >= 16; irq--)
		if (!irq_to_desc((unsigned int)irq))
			return irq;
	return -1;
}

// `emulated`: the card's ring-full rule is the emulated card's, and the driver is told so as
// the board driver tells it.
static struct net_device *model_open(struct ktest *t, int frame_len, bool emulated = false)
{
	struct net_device *dev = alloc_ei_netdev();
	struct ei_device *ei;

	KTEST_EXPECT(t, dev);
	if (!dev)
		return nullptr;
	memset(m, 0, sizeof(*m));
	m->frame_len = frame_len;
	m->emulated = emulated;
	dev->base_addr = MODEL_BASE;
	dev->irq = unused_irq();
	memcpy(dev->dev_addr, model_mac, ETH_ALEN);
	ei = (struct ei_device *)netdev_priv(dev);
	ei->name = "model";
	ei->tx_start_page = 0x40;
	ei->rx_start_page = RX_START;
	ei->stop_page = RX_STOP;
	ei->reset_8390 = model_reset;
	ei->get_8390_hdr = model_get_hdr;
	ei->block_input = model_block_input;
	ei->block_output = model_block_output;
	ei->emulated_ring = emulated;
	// Running as far as the core can tell, without the stack's traffic of a registered device.
	set_bit(__LINK_STATE_START, &dev->state);
	KTEST_EXPECT_EQ(t, ei_open(dev), 0);
	KTEST_EXPECT_EQ(t, m->imr, ENISR_ALL);
	m->edges = 0;
	return dev;
}

static void model_close(struct net_device *dev)
{
	clear_bit(__LINK_STATE_START, &dev->state);
	free_netdev(dev);
}

// Delivers the handler once per rising edge, as the controller of an edge-triggered line does,
// until no edge is left; the number of deliveries.
static int deliver_edges(struct net_device *dev, int most)
{
	int n = 0;

	while (m->edges > 0 && n < most) {
		unsigned long flags;

		m->edges--;
		n++;
		// As from the line's entry: interrupts off, the stack's receive softirq after it.
		local_bh_disable();
		local_irq_save(flags);
		if (m->line)
			generic_handle_irq((unsigned int)m->line);
		else
			ei_interrupt(dev->irq, dev);
		local_irq_restore(flags);
		local_bh_enable();
	}
	return n;
}

static void receive_cases(struct ktest *t)
{
	static const struct {
		const char *what;
		int in_ring;     // frames in the ring when the first interrupt comes
		int land_at_ack; // frames that land at the first acknowledgement
		int backlog;     // frames the host still sends, as fast as the ring takes them
		int frame_len;
		int small_first; // short frames ahead of those of frame_len
		bool emulated;
	} cases[] = {
		{ "twelve frames, drained in rounds of 9 and 3", 12, 0, 0, 60 },
		{ "a frame lands as the ring is acknowledged", 3, 1, 0, 60 },
		{ "two frames land at the acknowledgement after a full round", 12, 2, 0, 60 },
		{ "a full ring of small frames and a burst behind it", RING_PAGES - 1, 0, 400, 60 },
		{ "a full ring of large frames and a burst behind it", RING_PAGES / 6, 0, 60, 1514 },
		{ "a full ring, a burst, and frames at every acknowledgement", RING_PAGES - 1, 3, 400,
		  100 },
		// Three one-page frames and eight of six pages fill the ring to the page before the
		// boundary's: the current page then is the boundary page.
		{ "the emulated card: a ring filled exactly, and a burst behind it", 11, 0, 60, 1514,
		  3, true },
		{ "the emulated card: a burst of large frames behind one", 1, 0, 200, 1514, 0,
		  true },
		{ "the emulated card: mixed lengths, and frames at every acknowledgement", 20, 2, 300,
		  700, 7, true },
	};

	for (const auto &c : cases) {
		struct net_device *dev = model_open(t, c.frame_len, c.emulated);
		if (!dev)
			return;
		m->small_first = c.small_first;
		int in_ring = c.in_ring, total = c.in_ring + c.land_at_ack + c.backlog;
		int deliveries;

		// The line is taken away while the ring fills: the status bit is pending throughout.
		m->imr = 0;
		model_land(&in_ring);
		KTEST_EXPECT_MSG(t, in_ring == 0, "%s: %d frames did not fit", c.what, in_ring);
		// The host goes on sending: the card takes what it has room for.
		m->backlog = c.backlog;
		model_land(&m->backlog);
		m->land_at_ack = c.land_at_ack;
		model_set(&m->imr, ENISR_ALL);
		KTEST_EXPECT_EQ(t, m->edges, 1);

		deliveries = deliver_edges(dev, 1000);
		KTEST_EXPECT_MSG(t, m->landed == total, "%s: %d of %d frames reached the ring",
				 c.what, m->landed, total);
		KTEST_EXPECT_MSG(t, dev->stats.rx_packets == (unsigned long)total,
				 "%s: %lu of %d frames received after %d interrupts", c.what,
				 dev->stats.rx_packets, total, deliveries);
		KTEST_EXPECT_MSG(t, ei_status.current_page == m->curr,
				 "%s: the ring still holds frames (host at %#x, card at %#x)", c.what,
				 ei_status.current_page, m->curr);
		KTEST_EXPECT_MSG(t, m->handed == total && !m->out_of_order,
				 "%s: %d frames handed up, %d of them wrong or out of order", c.what,
				 m->handed, m->out_of_order);
		KTEST_EXPECT_MSG(t, !model_line(), "%s: the line is left asserted (isr %#x)", c.what,
				 m->isr);
		KTEST_EXPECT_EQ(t, dev->stats.rx_errors, 0UL);
		model_close(dev);
	}
}

// A ring drained after the host has stopped: the chip takes frames again and each raises the
// line anew.
static void receives_after_a_burst(struct ktest *t)
{
	struct net_device *dev = model_open(t, 60);
	int more = 5;

	KTEST_ASSERT(t, dev);
	m->backlog = 300;
	model_land(&m->backlog);
	deliver_edges(dev, 1000);
	KTEST_EXPECT_EQ(t, dev->stats.rx_packets, 300UL);
	for (int i = 0; i < 5; i++) {
		int one = 1;

		model_land(&one);
		KTEST_EXPECT_EQ(t, m->edges, 1);
		more -= deliver_edges(dev, 1);
	}
	KTEST_EXPECT_EQ(t, more, 0);
	KTEST_EXPECT_EQ(t, dev->stats.rx_packets, 305UL);
	model_close(dev);
}

// The emulated card drops a frame it has no room for. Every burst here comes after the host has
// emptied the ring and must find room for six frames of the greatest length (all but two of
// what the ring holds), wherever the last one left the card.
static void bursts_into_an_emptied_ring(struct ktest *t)
{
	static const int bursts[] = { 3, 6, 1, 6, 5, 6, 2, 6 };
	struct net_device *dev = model_open(t, 1514, true);
	unsigned long total = 0;

	KTEST_ASSERT(t, dev);
	// What the device declares it holds (the bound of a receiver's TCP window) is what every
	// such burst finds room for.
	KTEST_EXPECT_EQ(t, dev->rx_ring_frames, 6u);
	for (int n : bursts) {
		int left = n;

		model_land(&left);
		KTEST_EXPECT_MSG(t, left == 0, "%d of a burst of %d frames dropped (card at %#x)", left,
				 n, m->curr);
		deliver_edges(dev, 100);
		total += n;
	}
	KTEST_EXPECT_EQ(t, dev->stats.rx_packets, total);
	KTEST_EXPECT_EQ(t, m->out_of_order, 0);
	KTEST_EXPECT_EQ(t, dev->stats.rx_errors, 0UL);
	model_close(dev);
}

// The driver moves the emulated card's current page by a read and a write of it, and a frame may
// come between any two register accesses. Each run here has frames come at one point of the
// handling of a burst of short frames: every point in turn, over a ring that still holds the
// headers of an earlier, longer burst of the same frames. Whatever lands must be handed up whole
// and in order. Short bursts may not be dropped: the ring has room for them wherever they come.
// Three full frames at once may find only the pages below the card's old page: while the
// driver has not yet seen whether frames landed there, those are all the card may have.
static void frames_between_any_two_accesses(struct ktest *t)
{
	static const struct {
		const char *what;
		int len;      // bytes of the frames that come at the point
		int burst[2]; // frames coming after the access at the point, and after the next one
		bool may_drop;
		int handled;  // short frames of the burst handled (the card's old page is that far in)
	} cases[] = {
		{ "a short frame, where an identical one was before", 60, { 1, 0 } },
		{ "two short frames at once", 60, { 2, 0 } },
		{ "a full frame, then two more at the next access", 1514, { 1, 2 }, true },
		{ "full frames from the start up to the old page and onto it", 1514, { 0, 4 }, true,
		  18 },
	};
	// Short frames of the burst before the one handled: the host sends the card back to the
	// ring's start after each.
	static constexpr int EARLIER = 14, HANDLED = 13;

	for (const auto &c : cases) {
		int failed_at = 0;

		for (int at = 1; at <= 160 && !failed_at; at++) {
			struct net_device *dev = model_open(t, c.len, true);
			int earlier = EARLIER, handled = c.handled ? c.handled : HANDLED;
			int total = EARLIER + handled + c.burst[0] + c.burst[1];

			if (!dev)
				return;
			m->small_first = EARLIER + handled;
			model_land(&earlier);
			deliver_edges(dev, 1000);
			model_land(&handled);
			m->at_access[0] = at;
			m->at_access[1] = at + 1;
			m->burst[0] = c.burst[0];
			m->burst[1] = c.burst[1];
			deliver_edges(dev, 1000);
			// Points past the end of the handling: the rest comes now.
			for (int i = 0; i < 2; i++) {
				m->at_access[i] = 0;
				model_land(&m->burst[i]);
				m->dropped += m->burst[i];
				m->burst[i] = 0;
			}
			deliver_edges(dev, 1000);
			if (m->landed + m->dropped != total || (m->dropped && !c.may_drop) ||
			    m->handed != m->landed || m->out_of_order ||
			    dev->stats.rx_packets != (unsigned long)m->landed || dev->stats.rx_errors ||
			    ei_status.current_page != m->curr || model_line())
				failed_at = at;
			KTEST_EXPECT_MSG(t, !failed_at,
					 "%s, after access %d: %d of %d landed, %d dropped, %d handed "
					 "up (%d wrong), %lu errors, host at %#x, card at %#x",
					 c.what, at, m->landed, total, m->dropped, m->handed,
					 m->out_of_order, dev->stats.rx_errors,
					 ei_status.current_page, m->curr);
			model_close(dev);
		}
	}
}

// Frames of the greatest length the ring takes from an emptied ring on: the chip's ring all but
// its boundary page, the emulated card's less the two frames' room it may lose at its start.
// A burst of that many after each emptied ring lands whole, wherever the card had got to.
static void ring_frames_declared(struct ktest *t)
{
	static const struct {
		bool emulated;
		unsigned int frames;
	} cases[] = { { false, (RING_PAGES - 1) / 6 }, { true, (RING_PAGES - 1 - 12) / 6 } };

	for (const auto &c : cases) {
		struct net_device *dev = model_open(t, 1514, c.emulated);
		int dropped = 0;

		KTEST_ASSERT(t, dev);
		KTEST_EXPECT_EQ(t, dev->rx_ring_frames, c.frames);
		for (int round = 0; round < 12; round++) {
			int left = (int)dev->rx_ring_frames;

			model_land(&left);
			dropped += left;
			deliver_edges(dev, 100);
		}
		KTEST_EXPECT_MSG(t, dropped == 0, "emulated %d: %d frames dropped", c.emulated,
				 dropped);
		KTEST_EXPECT_EQ(t, dev->stats.rx_packets, 12UL * c.frames);
		model_close(dev);
	}
}

// The emulated card drops what finds its ring full without a word; the walk counts one
// overrun for each stretch in which it finds the ring so, none while the ring had room.
static void ring_full_counts_overruns(struct ktest *t)
{
	static const struct {
		const char *what;
		int bursts[3]; // frames sent at once, each burst drained before the next
		unsigned long overruns;
	} cases[] = {
		{ "bursts that fit", { 4, 6, 5 }, 0 },
		{ "one burst beyond the ring", { 3, 20, 2 }, 1 },
		{ "two bursts beyond it, room between", { 20, 2, 20 }, 2 },
	};

	for (const auto &c : cases) {
		struct net_device *dev = model_open(t, 1514, true);
		int dropped = 0;

		KTEST_ASSERT(t, dev);
		for (int n : c.bursts) {
			model_land(&n);
			dropped += n;
			deliver_edges(dev, 100);
		}
		KTEST_EXPECT_MSG(t, dev->stats.rx_over_errors == c.overruns,
				 "%s: %lu overruns, expected %lu (%d frames dropped)", c.what,
				 dev->stats.rx_over_errors, c.overruns, dropped);
		KTEST_EXPECT_MSG(t, (dropped != 0) == (c.overruns != 0), "%s: %d frames dropped",
				 c.what, dropped);
		KTEST_EXPECT_EQ(t, dev->stats.rx_errors, 0UL);
		model_close(dev);
	}
}

// Whether the fake controller's log holds the operation `op` (a whole word).
static bool log_has(const char *log, const char *op)
{
	size_t n = strlen(op);

	for (const char *p = log; (p = strstr(p, op)) != nullptr; p += n)
		if ((p == log || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0'))
			return true;
	return false;
}

static netdev_tx_t model_send(struct net_device *dev, unsigned int len)
{
	struct sk_buff *skb = alloc_skb(len, GFP_KERNEL);
	netdev_tx_t ret;

	if (!skb)
		return NETDEV_TX_BUSY;
	memset(skb_put(skb, len), 0xa5, len);
	// From the stack's transmit: bottom halves off, this CPU's interrupts on.
	local_bh_disable();
	ret = ei_start_xmit(skb, dev);
	local_bh_enable();
	if (ret != NETDEV_TX_OK)
		kfree_skb(skb);
	return ret;
}

// The card raises its completion interrupt the moment the transmit path restores its mask.
// Each frame's completion must be served once, after the line is enabled again, without the
// controller masking the line and replaying the edge; both buffers in flight turn the next
// frame away busy with the queue stopped, and every path leaves this CPU's interrupts on.
static void transmit_completions(struct ktest *t)
{
	static const struct {
		const char *what;
		int frames;        // sent before the interrupt is delivered
		unsigned int len;  // bytes of each
		int busy;          // of them turned away
		// Interrupts taken: the second frame's completion comes inside the first's handler
		// and its edge is delivered after, with nothing left to do.
		int deliveries;
	} cases[] = {
		{ "one short frame, padded", 1, 42, 0, 1 },
		{ "one full frame", 1, 1514, 0, 1 },
		{ "two frames, the second queued behind the first", 2, 1000, 0, 2 },
		{ "three frames: no buffer for the third", 3, 1514, 1, 2 },
	};
	struct test_line l;

	KTEST_ASSERT(t, test_line_init(&l, handle_edge_irq, FAKE_BASIC | FAKE_RETRIGGER));
	for (const auto &c : cases) {
		struct net_device *dev = model_open(t, 60);
		unsigned int padded = c.len < ETH_ZLEN_8390 ? ETH_ZLEN_8390 : c.len;
		unsigned long sent = (unsigned long)(c.frames - c.busy);
		int busy = 0, deliveries;
		bool tail_zero = true;

		KTEST_ASSERT(t, dev);
		// Unregistered, the device has no discipline to wake: the stack's empty one.
		netdev_get_tx_queue(dev, 0)->qdisc = &noop_qdisc;
		dev->irq = (int)l.irq;
		KTEST_ASSERT(t, request_irq(l.irq, ei_interrupt, 0, "model", dev) == 0);
		m->line = (int)l.irq;
		fake_clear(&l.fc);
		for (int i = 0; i < c.frames; i++) {
			if (model_send(dev, c.len) != NETDEV_TX_OK)
				busy++;
			KTEST_EXPECT_MSG(t, !irqs_disabled(), "%s: frame %d left interrupts off",
					 c.what, i);
		}
		KTEST_EXPECT_MSG(t, busy == c.busy, "%s: %d frames turned away", c.what, busy);
		KTEST_EXPECT_EQ(t, netif_queue_stopped(dev), c.frames > 1);
		for (unsigned int i = c.len; i < padded; i++)
			tail_zero = tail_zero && m->mem[(0x40 << 8) + i] == 0;
		KTEST_EXPECT_MSG(t, m->sent_len == (int)padded && tail_zero,
				 "%s: %d bytes written, padding zeroed: %d", c.what, m->sent_len,
				 tail_zero);
		deliveries = deliver_edges(dev, 10);
		KTEST_EXPECT_MSG(t, deliveries == c.deliveries, "%s: %d interrupts", c.what,
				 deliveries);
		KTEST_EXPECT_MSG(t, !log_has(l.fc.log, "retrigger") && !log_has(l.fc.log, "mask"),
				 "%s: the controller saw \"%s\"", c.what, l.fc.log);
		KTEST_EXPECT_MSG(t, dev->stats.tx_packets == sent, "%s: %lu frames completed",
				 c.what, dev->stats.tx_packets);
		KTEST_EXPECT_EQ(t, dev->stats.tx_bytes, sent * padded);
		KTEST_EXPECT_EQ(t, dev->stats.tx_errors, (unsigned long)c.busy);
		KTEST_EXPECT_MSG(t, !ei_status.tx1 && !ei_status.tx2 && !ei_status.txing,
				 "%s: buffers %d/%d, transmitter busy %d", c.what, ei_status.tx1,
				 ei_status.tx2, ei_status.txing);
		KTEST_EXPECT(t, !netif_queue_stopped(dev));
		KTEST_EXPECT(t, !model_line());
		free_irq(l.irq, dev);
		m->line = 0;
		model_close(dev);
	}
	test_line_release(&l);
}

KTEST_SUITE(nic8390,
	KTEST_CASE(receive_cases),
	KTEST_CASE(receives_after_a_burst),
	KTEST_CASE(bursts_into_an_emptied_ring),
	KTEST_CASE(frames_between_any_two_accesses),
	KTEST_CASE(ring_frames_declared),
	KTEST_CASE(ring_full_counts_overruns),
	KTEST_CASE(transmit_completions));
