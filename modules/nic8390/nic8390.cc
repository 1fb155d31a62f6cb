// The NS8390 Ethernet core: programs the chip through its I/O registers, walks the receive ring,
// double-buffers transmission, handles interrupts and errors and keeps the statistics, for board
// drivers that move the bytes between host and card memory (their four callbacks).
//
// page_lock serialises every register access: the chip has one register page selector and one
// remote-DMA engine, so two CPUs touching it at once corrupt each other's transfer. The transmit
// path masks the card's interrupts and disables the device's line while it copies a frame, and
// marks irqlock so that an interrupt arriving on a shared line meanwhile is recognised, not
// serviced. The ring walk trusts nothing the card memory says: every header's next pointer and
// length is checked against the ring before it is used. The boundary is the last page the host
// has read, and the chip writes up to the page before it. The emulated NE2000 reads the boundary
// by a rule of its own, under which that loses frames; for it (emulated_ring) the walk keeps its
// own read position and the boundary only fences the card off from the frames not yet read
// (ei_set_fence()).
#include "nic8390.h"
#include <norvo/init.h>
#include <norvo/modinfo.h>
#include <norvo/moduleparam.h>
#include <norvo/export.h>
#include <norvo/netdevice.h>
#include <norvo/etherdevice.h>
#include <norvo/skbuff.h>
#include <norvo/interrupt.h>
#include <norvo/delay.h>
#include <norvo/jiffies.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <asm/io.h>

static u32 msg_enable;
module_param(msg_enable, uint, 0444);
MODULE_PARM_DESC(msg_enable, "Debug message level (see norvo/netdevice.h for bitmap)");

static bool version_printed;
static const char version[] = "nic8390: NS8390 Ethernet core for board drivers\n";

// The ring walk stops after this many frames so that one interrupt cannot hold the CPU.
static constexpr int RX_FRAMES_PER_WALK = 9;
// Rounds of the interrupt handler before it gives the rest up.
static constexpr int MAX_SERVICE = 12;
static constexpr int TX_BUF_PAGES = TX_PAGES / 2;
static constexpr int ETH_FRAME_MAX = 1518;
// Ring pages a frame of the greatest length takes with its header.
static constexpr int RX_FRAME_PAGES = (ETH_FRAME_MAX + 4 + 255) / 256;

static void ei_tx_intr(struct net_device *dev);
static void ei_tx_err(struct net_device *dev);
static void ei_receive(struct net_device *dev);
static void ei_rx_overrun(struct net_device *dev);
static void NS8390_trigger_send(struct net_device *dev, unsigned int length, int start_page);
static void do_set_multicast_list(struct net_device *dev);

// The chip's registers. A build that drives the core against a model of the chip (its in-kernel
// suite) defines EI_CHIP_MODEL and brings these three itself.
#ifndef EI_CHIP_MODEL
static inline void ei_outb(u8 v, unsigned long port) { outb(v, port); }
static inline u8 ei_inb(unsigned long port) { return inb(port); }
static inline void ei_io_delay(void) { native_io_delay(); }
#endif

// Register accesses followed by the pause that a real board's bus needs between them. An
// emulated board (io_nodelay, set by its board driver) takes them back to back: each pause is
// one more emulated port access, and the ring walk of a single acknowledgement makes dozens.
static inline void ei_outb_p(const struct ei_device *ei_local, u8 v, unsigned long port)
{
	ei_outb(v, port);
	if (!ei_local->io_nodelay)
		ei_io_delay();
}

static inline u8 ei_inb_p(const struct ei_device *ei_local, unsigned long port)
{
	u8 v = ei_inb(port);

	if (!ei_local->io_nodelay)
		ei_io_delay();
	return v;
}

// ---- Open, close, time-out ----

// Full frames the ring takes from the host's last read on. The chip's ring holds all but the
// boundary page. The emulated card writes only up to the ring's end; an emptied ring is
// rewound to the start only once the card is more than two frames past it (ei_rewind_ring()),
// so a burst after an emptied ring may find those pages and the boundary page gone.
static unsigned int ei_ring_frames(const struct ei_device *ei_local)
{
	int pages = ei_local->stop_page - ei_local->rx_start_page - 1;

	if (ei_local->emulated_ring)
		pages -= 2 * RX_FRAME_PAGES;
	return pages > 0 ? (unsigned int)(pages / RX_FRAME_PAGES) : 0;
}

int ei_open(struct net_device *dev)
{
	unsigned long flags;
	struct ei_device *ei_local = (struct ei_device *)netdev_priv(dev);

	if (dev->watchdog_timeo <= 0)
		dev->watchdog_timeo = 50;
	dev->rx_ring_frames = ei_ring_frames(ei_local);
	// Interrupts are off here, so the chip cannot be set up halfway when the first one comes.
	spin_lock_irqsave(&ei_local->page_lock, flags);
	NS8390_init(dev, 1);
	netif_start_queue(dev);
	spin_unlock_irqrestore(&ei_local->page_lock, flags);
	ei_local->irqlock = 0;
	return 0;
}
EXPORT_SYMBOL(ei_open);

int ei_close(struct net_device *dev)
{
	struct ei_device *ei_local = (struct ei_device *)netdev_priv(dev);
	unsigned long flags;

	spin_lock_irqsave(&ei_local->page_lock, flags);
	NS8390_init(dev, 0);
	spin_unlock_irqrestore(&ei_local->page_lock, flags);
	netif_stop_queue(dev);
	return 0;
}
EXPORT_SYMBOL(ei_close);

void ei_tx_timeout(struct net_device *dev)
{
	unsigned long e8390_base = dev->base_addr;
	struct ei_device *ei_local = (struct ei_device *)netdev_priv(dev);
	int txsr, isr, tickssofar = (int)(jiffies - dev_trans_start(dev));
	unsigned long flags;

	dev->stats.tx_errors++;

	spin_lock_irqsave(&ei_local->page_lock, flags);
	txsr = ei_inb(e8390_base + EN0_TSR);
	isr = ei_inb(e8390_base + EN0_ISR);
	spin_unlock_irqrestore(&ei_local->page_lock, flags);

	netdev_printk(KERN_DEBUG, dev, "Tx timed out, %s TSR=%#2x, ISR=%#2x, t=%d\n",
		      (txsr & ENTSR_ABT) ? "excess collisions." :
		      (isr) ? "lost interrupt?" : "cable problem?",
		      txsr, isr, tickssofar);

	// Nothing pending and nothing ever sent: the other transceiver may be the one wired up.
	if (!isr && !dev->stats.tx_packets)
		ei_local->interface_num ^= 1;

	disable_irq_nosync(dev->irq);
	spin_lock(&ei_local->page_lock);
	ei_local->reset_8390(dev);
	NS8390_init(dev, 1);
	spin_unlock(&ei_local->page_lock);
	enable_irq(dev->irq);
	netif_wake_queue(dev);
}
EXPORT_SYMBOL(ei_tx_timeout);

// ---- Transmit ----

netdev_tx_t ei_start_xmit(struct sk_buff *skb, struct net_device *dev)
{
	unsigned long e8390_base = dev->base_addr;
	struct ei_device *ei_local = (struct ei_device *)netdev_priv(dev);
	int send_length = skb->len, output_page;
	unsigned long flags;
	char buf[ETH_ZLEN_8390];
	const unsigned char *data = skb->data;

	if (skb->len < ETH_ZLEN_8390) {
		memset(buf, 0, ETH_ZLEN_8390);
		memcpy(buf, data, skb->len);
		send_length = ETH_ZLEN_8390;
		data = (const unsigned char *)buf;
	}

	// Mask the card, then take its line away: the copy below runs with page_lock dropped in
	// between, and an interrupt handler on another CPU must not touch the chip meanwhile.
	spin_lock_irqsave(&ei_local->page_lock, flags);
	ei_outb_p(ei_local, 0x00, e8390_base + EN0_IMR);
	spin_unlock_irqrestore(&ei_local->page_lock, flags);

	// This CPU keeps its interrupts off until the line is back. The card raises its completion
	// interrupt the moment its mask is restored (an emulated one sends at once), and taken while
	// the line is disabled that interrupt is only marked, the line masked, and replayed by
	// enable_irq: a second interrupt and a mask and unmask at the controller for every frame.
	// Held off here, it arrives after enable_irq and is served once.
	local_irq_save(flags);
	disable_irq_nosync(dev->irq);
	spin_lock(&ei_local->page_lock);
	ei_local->irqlock = 1;

	if (ei_local->tx1 == 0) {
		output_page = ei_local->tx_start_page;
		ei_local->tx1 = send_length;
	} else if (ei_local->tx2 == 0) {
		output_page = ei_local->tx_start_page + TX_BUF_PAGES;
		ei_local->tx2 = send_length;
	} else {
		ei_msg(KERN_DEBUG, ei_local, tx_err, dev, "No Tx buffers free! tx1=%d tx2=%d last=%d\n",
		       ei_local->tx1, ei_local->tx2, ei_local->lasttx);
		ei_local->irqlock = 0;
		netif_stop_queue(dev);
		ei_outb_p(ei_local, ENISR_ALL, e8390_base + EN0_IMR);
		spin_unlock(&ei_local->page_lock);
		enable_irq(dev->irq);
		local_irq_restore(flags);
		dev->stats.tx_errors++;
		return NETDEV_TX_BUSY;
	}

	ei_local->block_output(dev, send_length, data, output_page);

	if (!ei_local->txing) {
		ei_local->txing = 1;
		NS8390_trigger_send(dev, send_length, output_page);
		if (output_page == ei_local->tx_start_page) {
			ei_local->tx1 = -1;
			ei_local->lasttx = -1;
		} else {
			ei_local->tx2 = -1;
			ei_local->lasttx = -2;
		}
	} else {
		ei_local->txqueue++;
	}

	if (ei_local->tx1 && ei_local->tx2)
		netif_stop_queue(dev);
	else
		netif_start_queue(dev);

	ei_local->irqlock = 0;
	ei_outb_p(ei_local, ENISR_ALL, e8390_base + EN0_IMR);
	spin_unlock(&ei_local->page_lock);
	enable_irq(dev->irq);
	local_irq_restore(flags);
	if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP)
		skb_tstamp_tx(skb, NULL);
	consume_skb(skb);
	dev->stats.tx_bytes += send_length;
	return NETDEV_TX_OK;
}
EXPORT_SYMBOL(ei_start_xmit);

// page_lock held.
static void NS8390_trigger_send(struct net_device *dev, unsigned int length, int start_page)
{
	unsigned long e8390_base = dev->base_addr;
	struct ei_device *ei_local = (struct ei_device *)netdev_priv(dev);

	ei_outb_p(ei_local, E8390_NODMA | E8390_PAGE0, e8390_base + E8390_CMD);
	if (ei_inb_p(ei_local, e8390_base + E8390_CMD) & E8390_TRANS) {
		netdev_warn(dev, "trigger_send() called with the transmitter busy\n");
		return;
	}
	ei_outb_p(ei_local, length & 0xff, e8390_base + EN0_TCNTLO);
	ei_outb_p(ei_local, length >> 8, e8390_base + EN0_TCNTHI);
	ei_outb_p(ei_local, start_page, e8390_base + EN0_TPSR);
	ei_outb_p(ei_local, E8390_NODMA | E8390_TRANS | E8390_START, e8390_base + E8390_CMD);
}

// A frame left the chip (or gave up): free its buffer and start the other one if it waits.
// page_lock held.
static void ei_tx_intr(struct net_device *dev)
{
	unsigned long e8390_base = dev->base_addr;
	struct ei_device *ei_local = (struct ei_device *)netdev_priv(dev);
	int status = ei_inb(e8390_base + EN0_TSR);

	ei_outb_p(ei_local, ENISR_TX, e8390_base + EN0_ISR);
	ei_local->txqueue--;

	if (ei_local->tx1 < 0) {
		if (ei_local->lasttx != 1 && ei_local->lasttx != -1)
			pr_err("%s: bogus last_tx_buffer %d, tx1=%d\n", ei_local->name,
			       ei_local->lasttx, ei_local->tx1);
		ei_local->tx1 = 0;
		if (ei_local->tx2 > 0) {
			ei_local->txing = 1;
			NS8390_trigger_send(dev, ei_local->tx2, ei_local->tx_start_page + TX_BUF_PAGES);
			dev->trans_start = jiffies;
			ei_local->tx2 = -1;
			ei_local->lasttx = 2;
		} else {
			ei_local->lasttx = 20;
			ei_local->txing = 0;
		}
	} else if (ei_local->tx2 < 0) {
		if (ei_local->lasttx != 2 && ei_local->lasttx != -2)
			pr_err("%s: bogus last_tx_buffer %d, tx2=%d\n", ei_local->name,
			       ei_local->lasttx, ei_local->tx2);
		ei_local->tx2 = 0;
		if (ei_local->tx1 > 0) {
			ei_local->txing = 1;
			NS8390_trigger_send(dev, ei_local->tx1, ei_local->tx_start_page);
			dev->trans_start = jiffies;
			ei_local->tx1 = -1;
			ei_local->lasttx = 1;
		} else {
			ei_local->lasttx = 10;
			ei_local->txing = 0;
		}
	}

	if (status & ENTSR_COL)
		dev->stats.collisions++;
	if (status & ENTSR_PTX) {
		dev->stats.tx_packets++;
	} else {
		dev->stats.tx_errors++;
		if (status & ENTSR_ABT) {
			dev->stats.tx_aborted_errors++;
			dev->stats.collisions += 16;
		}
		if (status & ENTSR_CRS)
			dev->stats.tx_carrier_errors++;
		if (status & ENTSR_FU)
			dev->stats.tx_fifo_errors++;
		if (status & ENTSR_CDH)
			dev->stats.tx_heartbeat_errors++;
		if (status & ENTSR_OWC)
			dev->stats.tx_window_errors++;
	}
	netif_wake_queue(dev);
}

// page_lock held.
static void ei_tx_err(struct net_device *dev)
{
	unsigned long e8390_base = dev->base_addr;
	struct ei_device *ei_local = (struct ei_device *)netdev_priv(dev);
	unsigned char txsr = ei_inb_p(ei_local, e8390_base + EN0_TSR);
	unsigned char tx_was_aborted = txsr & (ENTSR_ABT | ENTSR_FU);

	ei_outb_p(ei_local, ENISR_TX_ERR, e8390_base + EN0_ISR);
	// An aborted or underrun frame is finished with: its buffer is freed as a sent one's.
	if (tx_was_aborted) {
		ei_tx_intr(dev);
	} else {
		dev->stats.tx_errors++;
		if (txsr & ENTSR_CRS)
			dev->stats.tx_carrier_errors++;
		if (txsr & ENTSR_CDH)
			dev->stats.tx_heartbeat_errors++;
		if (txsr & ENTSR_OWC)
			dev->stats.tx_window_errors++;
	}
}

// ---- Receive ----

// Reads the chip's current page (the next one it will write) and leaves page 0 selected.
static unsigned char ei_current_page(const struct ei_device *ei_local, unsigned long e8390_base)
{
	unsigned char page;

	ei_outb_p(ei_local, E8390_NODMA | E8390_PAGE1, e8390_base + E8390_CMD);
	page = ei_inb_p(ei_local, e8390_base + EN1_CURPAG);
	ei_outb_p(ei_local, E8390_NODMA | E8390_PAGE0, e8390_base + E8390_CMD);
	return page;
}

// The card may write frames from its current page up to, not onto, `fence`. The emulated card
// reads the boundary register as a plain distance: with the boundary in the ring, a frame that
// ends exactly on the boundary page leaves current == boundary, which it takes for an empty ring,
// and it then writes the next frames over the oldest unread ones. It takes a frame whenever a
// frame of the greatest length fits, so a frame of that length that finds exactly its own room
// ends there, wherever in the ring the boundary is: no boundary of the chip's kind avoids it.
// The chip itself stops at the boundary page and would take one below the ring as no fence at
// all, which is why this is the emulated card's walk only. Written as a page below the
// ring (the fence less the ring's size), the same distance comes out, current == fence reads as
// no room at all, and a current page past the fence as less than none; the price is that the card
// cannot be let write across the ring's end (see ei_rewind_ring()). page_lock held.
static void ei_set_fence(struct net_device *dev, unsigned char fence)
{
	struct ei_device *ei_local = (struct ei_device *)netdev_priv(dev);

	ei_outb_p(ei_local, fence - (ei_local->stop_page - ei_local->rx_start_page),
		  dev->base_addr + EN0_BOUNDARY);
}

// The fence for the frames the host has not read: the page before the oldest of them while the
// card has gone round to the ring's start ahead of them, the ring's last page otherwise.
static void ei_update_fence(struct net_device *dev)
{
	struct ei_device *ei_local = (struct ei_device *)netdev_priv(dev);

	ei_set_fence(dev, ei_local->rx_lap_end ? ei_local->current_page - 1
					       : ei_local->stop_page - 1);
}

// The host has read up to `next`: that is the next frame's page, or, when the card had been sent
// back to the ring's start at that page, the ring's start. page_lock held.
static void ei_advance(struct net_device *dev, unsigned char next)
{
	struct ei_device *ei_local = (struct ei_device *)netdev_priv(dev);

	if (!ei_local->emulated_ring) {
		// The boundary is the page before the next frame's, the ring's last page when that
		// is the ring's start: a page below the ring would fence the chip off nowhere for a
		// whole lap.
		ei_local->current_page = next;
		ei_outb_p(ei_local, next == ei_local->rx_start_page ? ei_local->stop_page - 1 : next - 1,
			  dev->base_addr + EN0_BOUNDARY);
		return;
	}
	if (ei_local->rx_lap_end && next == ei_local->rx_lap_end) {
		next = ei_local->rx_start_page;
		ei_local->rx_lap_end = 0;
	}
	ei_local->current_page = next;
	ei_update_fence(dev);
}

// Sets the card's current page (page_lock held).
static void ei_set_current_page(const struct ei_device *ei_local, unsigned long e8390_base,
				unsigned char page)
{
	ei_outb_p(ei_local, E8390_NODMA | E8390_PAGE1, e8390_base + E8390_CMD);
	ei_outb_p(ei_local, page, e8390_base + EN1_CURPAG);
	ei_outb_p(ei_local, E8390_NODMA | E8390_PAGE0, e8390_base + E8390_CMD);
}

// A header no frame of the card has: written over each header the host has read, so that the
// page the card is about to write next holds a frame's header only once the card has written
// one there (ei_rewind_ring()). page_lock held, the page fenced off from the card.
static void ei_clear_header(struct net_device *dev, unsigned char page)
{
	static const unsigned char none[sizeof(struct e8390_pkt_hdr)] = {};

	((struct ei_device *)netdev_priv(dev))->block_output(dev, sizeof(none), none, page);
}

// Whether `h`, read at `page`, is the header of a frame the card has written there: a good
// frame that ends where its next pointer says, short of the ring's end.
static bool ei_fresh_header(struct ei_device *ei_local, const struct e8390_pkt_hdr *h,
			    unsigned char page)
{
	int next = page + 1 + (h->count >> 8);

	return (h->status & 0x0F) == ENRSR_RXOK && h->count >= 60 + 4 &&
	       h->count <= ETH_FRAME_MAX + 4 && (h->next == next || h->next == next + 1) &&
	       h->next < ei_local->stop_page;
}

// Frames never cross the ring's end (the fence is never past its last page), so the card has
// only the pages ahead of it up to the end, and the emulated card drops what finds no room, also
// while the fence is down. It is sent back to the ring's start whenever the host has emptied the
// ring (the whole ring is then the card's again before the next burst comes), and while frames
// are unread whenever the host has read more pages at the start than are left ahead of the card;
// then the fence comes down to the oldest unread frame first, so that the card can take nothing
// while its current page moves, and the host's walk jumps back to the start at the page the card
// left. page_lock held.
static void ei_rewind_ring(struct net_device *dev)
{
	unsigned long e8390_base = dev->base_addr;
	struct ei_device *ei_local = (struct ei_device *)netdev_priv(dev);
	int num_rx_pages = ei_local->stop_page - ei_local->rx_start_page;
	unsigned char oldest = ei_local->current_page, lap_end, curr;

	if (!ei_local->emulated_ring || ei_local->rx_lap_end)
		return;
	curr = ei_current_page(ei_local, e8390_base);
	// An emptied ring is rewound once the fence at its oldest page, below, leaves two full
	// frames room at the start.
	if (curr == oldest ? oldest - ei_local->rx_start_page <= 2 * RX_FRAME_PAGES
			   : oldest - ei_local->rx_start_page <= ei_local->stop_page - curr)
		return;
	// The fence must still be a page number when it is written below the ring.
	if (oldest <= num_rx_pages)
		return;
	if (curr == oldest) {
		struct e8390_pkt_hdr before, after;
		unsigned char end;

		// Nothing unread, so the fence stays up and the card keeps taking frames (a fence
		// let down makes the emulated card drop what comes meanwhile). The current page is
		// read and moved in one go, but frames may still land at the old one in between.
		// The fence comes down to that page as soon as the card has moved, before anything
		// else, or frames at the start could run on over those; the page's header tells
		// whether any came (the host clears each header it has read), and those that came
		// are read before the ones at the start.
		ei_local->get_8390_hdr(dev, &before, oldest);
		ei_outb_p(ei_local, E8390_NODMA | E8390_PAGE1, e8390_base + E8390_CMD);
		curr = ei_inb_p(ei_local, e8390_base + EN1_CURPAG);
		if (curr == oldest)
			ei_outb_p(ei_local, ei_local->rx_start_page, e8390_base + EN1_CURPAG);
		ei_outb_p(ei_local, E8390_NODMA | E8390_PAGE0, e8390_base + E8390_CMD);
		if (curr != oldest)
			return; // a frame came: its walk follows
		ei_set_fence(dev, oldest - 1);
		ei_local->get_8390_hdr(dev, &after, oldest);
		// Frames at the start that reached the old page before the fence came down have
		// left nothing there to read (and what is there now is theirs).
		if (ei_current_page(ei_local, e8390_base) >= oldest ||
		    (before.status == after.status && before.next == after.next &&
		     before.count == after.count)) {
			ei_local->current_page = ei_local->rx_start_page;
			ei_update_fence(dev);
			return;
		}
		// Several may have come: the last one ends where no fresh header follows.
		end = oldest;
		for (int i = 0; i < num_rx_pages && ei_fresh_header(ei_local, &after, end); i++) {
			end = after.next;
			ei_local->get_8390_hdr(dev, &after, end);
		}
		if (end == oldest) {
			ei_local->current_page = ei_local->rx_start_page;
			ei_update_fence(dev);
		} else {
			ei_local->rx_lap_end = end;
		}
		return;
	}
	ei_set_fence(dev, oldest - 1);
	lap_end = ei_current_page(ei_local, e8390_base);
	ei_set_current_page(ei_local, e8390_base, ei_local->rx_start_page);
	if (lap_end == oldest) {
		// Nothing unread: the host goes back to the start with the card.
		ei_local->current_page = ei_local->rx_start_page;
		ei_update_fence(dev);
	} else {
		ei_local->rx_lap_end = lap_end;
	}
}

// Takes the host's next frame, if the ring holds one, and moves the fence past it. False when
// the ring is empty, that is when the frame page is `rxing_page`. page_lock held.
static bool ei_receive_one(struct net_device *dev, unsigned char rxing_page)
{
	struct ei_device *ei_local = (struct ei_device *)netdev_priv(dev);
	unsigned char this_frame = ei_local->current_page, next_frame;
	unsigned short current_offset;
	struct e8390_pkt_hdr rx_frame;
	int num_rx_pages = ei_local->stop_page - ei_local->rx_start_page;
	int pkt_len, pkt_stat;

	if (!ei_local->emulated_ring) {
		this_frame = ei_inb_p(ei_local, dev->base_addr + EN0_BOUNDARY) + 1;
		if (this_frame >= ei_local->stop_page)
			this_frame = ei_local->rx_start_page;
		// A removed card reads all ones; that is not worth a message per frame.
		if (netif_msg_rx_status(ei_local) && this_frame != ei_local->current_page &&
		    (this_frame != 0x0 || rxing_page != 0xFF))
			netdev_err(dev, "mismatched read page pointers %2x vs %2x\n", this_frame,
				   ei_local->current_page);
	}
	if (this_frame == rxing_page)
		return false;

	current_offset = this_frame << 8;
	ei_local->get_8390_hdr(dev, &rx_frame, this_frame);

	pkt_len = rx_frame.count - sizeof(struct e8390_pkt_hdr);
	pkt_stat = rx_frame.status;

	next_frame = this_frame + 1 + (rx_frame.count >> 8);

	// The header's next pointer must land where the length says, allowing for the wrap
	// and one page of slack; anything else is garbage: resynchronise to the chip.
	if (rx_frame.next != next_frame && rx_frame.next != next_frame + 1 &&
	    rx_frame.next != next_frame - num_rx_pages &&
	    rx_frame.next != next_frame + 1 - num_rx_pages) {
		ei_local->rx_lap_end = 0;
		ei_advance(dev, rxing_page);
		dev->stats.rx_errors++;
		return true;
	}

	if (pkt_len < 60 || pkt_len > ETH_FRAME_MAX) {
		ei_msg(KERN_DEBUG, ei_local, rx_status, dev,
		       "bogus packet size: %d, status=%#2x nxpg=%#2x\n",
		       rx_frame.count, rx_frame.status, rx_frame.next);
		dev->stats.rx_errors++;
		dev->stats.rx_length_errors++;
	} else if ((pkt_stat & 0x0F) == ENRSR_RXOK) {
		struct sk_buff *skb = netdev_alloc_skb(dev, pkt_len + 2);

		if (skb == NULL) {
			// The frame is dropped, not left in the ring: a ring that is not drained fills
			// and then takes nothing more, and the chip may raise no interrupt to say so.
			ei_msg(KERN_ERR, ei_local, rx_err, dev,
			       "Couldn't allocate a sk_buff of size %d\n", pkt_len);
			dev->stats.rx_dropped++;
		} else {
			skb_reserve(skb, 2); // the IP header on a 4-byte boundary
			skb_put(skb, pkt_len);
			ei_local->block_input(dev, pkt_len, skb, current_offset + sizeof(rx_frame));
			skb->protocol = eth_type_trans(skb, dev);
			netif_rx(skb);
			dev->stats.rx_packets++;
			dev->stats.rx_bytes += pkt_len;
			if (pkt_stat & ENRSR_PHY)
				dev->stats.multicast++;
		}
	} else {
		ei_msg(KERN_ERR, ei_local, rx_err, dev,
		       "bogus packet: status=%#2x nxpg=%#2x size=%d\n",
		       rx_frame.status, rx_frame.next, rx_frame.count);
		dev->stats.rx_errors++;
		if (pkt_stat & ENRSR_FO)
			dev->stats.rx_fifo_errors++;
	}
	next_frame = rx_frame.next;

	if (next_frame >= ei_local->stop_page) {
		netdev_notice(dev, "next frame inconsistency, %#2x\n", next_frame);
		next_frame = ei_local->rx_start_page;
	}
	if (ei_local->emulated_ring)
		ei_clear_header(dev, this_frame);
	ei_advance(dev, next_frame);
	return true;
}

// The emulated card drops, without a word, every frame that finds less room ahead of it (the
// fence less its current page) than a frame of the greatest length needs: the overrun the chip
// would have raised. Only the walk can see it: each stretch in which it finds the card so
// counts as one overrun. page_lock held.
static void ei_check_ring_room(struct net_device *dev, unsigned char curr)
{
	struct ei_device *ei_local = (struct ei_device *)netdev_priv(dev);
	int fence = ei_local->rx_lap_end ? ei_local->current_page - 1 : ei_local->stop_page - 1;
	bool full = fence - curr < RX_FRAME_PAGES;

	if (full && !ei_local->rx_ring_full)
		dev->stats.rx_over_errors++;
	ei_local->rx_ring_full = full;
}

// Walks the receive ring. The received bit is acknowledged only once the ring was seen empty,
// and the walk then goes on up to the page the chip had reached at the acknowledgement: a frame
// that landed before it has lost its bit, and no interrupt would ever come for it (the chip
// raises one per frame, and a full ring takes no more frames). Every frame left in the ring
// when the walk ends therefore still has its bit set: one that stops at the per-walk budget
// leaves it unacknowledged, for the handler's next round. page_lock held.
static void ei_receive(struct net_device *dev)
{
	unsigned long e8390_base = dev->base_addr;
	struct ei_device *ei_local = (struct ei_device *)netdev_priv(dev);
	int num_rx_pages = ei_local->stop_page - ei_local->rx_start_page;
	unsigned char acked_at;
	int rx_pkt_count = 0;

	for (;;) {
		unsigned char curr;

		if (rx_pkt_count == RX_FRAMES_PER_WALK) {
			ei_rewind_ring(dev);
			return;
		}
		curr = ei_current_page(ei_local, e8390_base);
		if (ei_local->emulated_ring)
			ei_check_ring_room(dev, curr);
		if (!ei_receive_one(dev, curr))
			break;
		rx_pkt_count++;
	}

	ei_outb_p(ei_local, ENISR_RX | ENISR_RX_ERR, e8390_base + EN0_ISR);
	acked_at = ei_current_page(ei_local, e8390_base);
	// Each frame takes a page at least: the ring cannot hold more than this many.
	for (int i = 0; i < num_rx_pages && ei_receive_one(dev, acked_at); i++)
		;
	ei_rewind_ring(dev);
}

// The ring overflowed: the chip must be stopped and the ring drained before it takes frames
// again; a transmission cut off by the stop is sent again. page_lock held.
static void ei_rx_overrun(struct net_device *dev)
{
	unsigned long e8390_base = dev->base_addr;
	struct ei_device *ei_local = (struct ei_device *)netdev_priv(dev);
	unsigned char was_txing, must_resend = 0;

	was_txing = ei_inb_p(ei_local, e8390_base + E8390_CMD) & E8390_TRANS;
	ei_outb_p(ei_local, E8390_NODMA | E8390_PAGE0 | E8390_STOP, e8390_base + E8390_CMD);

	ei_msg(KERN_DEBUG, ei_local, rx_err, dev, "Receiver overrun\n");
	dev->stats.rx_over_errors++;

	// The chip needs this long to finish the frame it was taking in.
	mdelay(10);

	ei_outb_p(ei_local, 0x00, e8390_base + EN0_RCNTLO);
	ei_outb_p(ei_local, 0x00, e8390_base + EN0_RCNTHI);

	if (was_txing) {
		unsigned char tx_completed = ei_inb_p(ei_local, e8390_base + EN0_ISR) & (ENISR_TX | ENISR_TX_ERR);
		if (!tx_completed)
			must_resend = 1;
	}

	ei_outb_p(ei_local, E8390_TXOFF, e8390_base + EN0_TXCR);
	ei_outb_p(ei_local, E8390_NODMA | E8390_PAGE0 | E8390_START, e8390_base + E8390_CMD);

	ei_receive(dev);
	ei_outb_p(ei_local, ENISR_OVER, e8390_base + EN0_ISR);

	ei_outb_p(ei_local, E8390_TXCONFIG, e8390_base + EN0_TXCR);
	if (must_resend)
		ei_outb_p(ei_local, E8390_NODMA | E8390_PAGE0 | E8390_START | E8390_TRANS,
			  e8390_base + E8390_CMD);
}

// ---- Interrupts ----

irqreturn_t ei_interrupt(int irq, void *dev_id)
{
	struct net_device *dev = (struct net_device *)dev_id;
	unsigned long e8390_base = dev->base_addr;
	int interrupts, nr_serviced = 0;
	struct ei_device *ei_local = (struct ei_device *)netdev_priv(dev);

	(void)irq;
	spin_lock(&ei_local->page_lock);

	if (ei_local->irqlock) {
		// The transmit path has the chip; on a shared line this interrupt is another card's.
		netdev_err(dev, "Interrupted while interrupts are masked! isr=%#2x imr=%#2x\n",
			   ei_inb_p(ei_local, e8390_base + EN0_ISR), ei_inb_p(ei_local, e8390_base + EN0_IMR));
		spin_unlock(&ei_local->page_lock);
		return IRQ_NONE;
	}

	ei_outb_p(ei_local, E8390_NODMA | E8390_PAGE0, e8390_base + E8390_CMD);
	ei_msg(KERN_DEBUG, ei_local, intr, dev, "interrupt(isr=%#2.2x)\n",
	       ei_inb_p(ei_local, e8390_base + EN0_ISR));

	while ((interrupts = ei_inb_p(ei_local, e8390_base + EN0_ISR)) != 0 && nr_serviced < MAX_SERVICE) {
		nr_serviced++;
		if (!netif_running(dev)) {
			netdev_warn(dev, "interrupt from stopped card\n");
			ei_outb_p(ei_local, interrupts, e8390_base + EN0_ISR);
			interrupts = 0;
			break;
		}
		if (interrupts & ENISR_OVER)
			ei_rx_overrun(dev);
		else if (interrupts & (ENISR_RX + ENISR_RX_ERR))
			ei_receive(dev);
		if (interrupts & ENISR_TX)
			ei_tx_intr(dev);
		else if (interrupts & ENISR_TX_ERR)
			ei_tx_err(dev);

		if (interrupts & ENISR_COUNTERS) {
			dev->stats.rx_frame_errors += ei_inb_p(ei_local, e8390_base + EN0_COUNTER0);
			dev->stats.rx_crc_errors += ei_inb_p(ei_local, e8390_base + EN0_COUNTER1);
			dev->stats.rx_missed_errors += ei_inb_p(ei_local, e8390_base + EN0_COUNTER2);
			ei_outb_p(ei_local, ENISR_COUNTERS, e8390_base + EN0_ISR);
		}
		if (interrupts & ENISR_RDC)
			ei_outb_p(ei_local, ENISR_RDC, e8390_base + EN0_ISR);

		ei_outb_p(ei_local, E8390_NODMA | E8390_PAGE0 | E8390_START, e8390_base + E8390_CMD);
	}

	// Work left after the last round: the loop only ends that way with the status non-zero.
	if (interrupts) {
		if (netif_msg_intr(ei_local)) {
			ei_outb_p(ei_local, E8390_NODMA | E8390_PAGE0 | E8390_START, e8390_base + E8390_CMD);
			// 0xFF is a card that has gone away, not one that is busy.
			if (interrupts != 0xFF)
				netdev_warn(dev, "Too much work at interrupt, status %#2.2x\n",
					    interrupts);
		}
		// The status stays as it is: acknowledging it would strand the frames it stands
		// for in the ring. The card's line follows status and mask, and an edge-triggered
		// controller took its rising edge before this handler ran; dropping the mask and
		// raising it again makes a new edge, and the handler comes back for the rest.
		ei_outb_p(ei_local, 0x00, e8390_base + EN0_IMR);
		ei_outb_p(ei_local, ENISR_ALL, e8390_base + EN0_IMR);
	}
	spin_unlock(&ei_local->page_lock);
	return IRQ_RETVAL(nr_serviced > 0);
}
EXPORT_SYMBOL(ei_interrupt);

void ei_poll(struct net_device *dev)
{
	disable_irq(dev->irq);
	ei_interrupt(dev->irq, dev);
	enable_irq(dev->irq);
}
EXPORT_SYMBOL(ei_poll);

// ---- Statistics and the multicast filter ----

struct net_device_stats *ei_get_stats(struct net_device *dev)
{
	unsigned long ioaddr = dev->base_addr;
	struct ei_device *ei_local = (struct ei_device *)netdev_priv(dev);
	unsigned long flags;

	// The chip's counters read as zero and are not worth the lock when it is stopped.
	if (!netif_running(dev))
		return &dev->stats;

	spin_lock_irqsave(&ei_local->page_lock, flags);
	dev->stats.rx_frame_errors += ei_inb_p(ei_local, ioaddr + EN0_COUNTER0);
	dev->stats.rx_crc_errors += ei_inb_p(ei_local, ioaddr + EN0_COUNTER1);
	dev->stats.rx_missed_errors += ei_inb_p(ei_local, ioaddr + EN0_COUNTER2);
	spin_unlock_irqrestore(&ei_local->page_lock, flags);
	return &dev->stats;
}
EXPORT_SYMBOL(ei_get_stats);

// The Ethernet CRC-32 of an address, most significant bit first (the order the chip's hash
// logic shifts it in).
static u32 ether_crc_be(const u8 *addr)
{
	u32 crc = 0xffffffff;

	for (int i = 0; i < ETH_ALEN; i++) {
		u8 octet = addr[i];
		for (int bit = 0; bit < 8; bit++, octet >>= 1)
			crc = (crc << 1) ^ ((((crc >> 31) ^ octet) & 1) ? 0x04c11db7 : 0);
	}
	return crc;
}

// The chip hashes a destination by the top six bits of its Ethernet CRC (the IEEE 802.3 CRC,
// bit-reversed into big-endian order): bits 5..3 pick the filter byte, bits 2..0 the bit.
static inline void make_mc_bits(u8 *bits, struct net_device *dev)
{
	struct netdev_hw_addr *ha;

	netdev_for_each_mc_addr(ha, dev) {
		u32 crc = ether_crc_be(ha->addr);
		bits[crc >> 29] |= (1 << ((crc >> 26) & 7));
	}
}

// page_lock held.
static void do_set_multicast_list(struct net_device *dev)
{
	unsigned long e8390_base = dev->base_addr;
	int i;
	struct ei_device *ei_local = (struct ei_device *)netdev_priv(dev);

	if (!(dev->flags & (IFF_PROMISC | IFF_ALLMULTI))) {
		memset(ei_local->mcfilter, 0, 8);
		if (!netdev_mc_empty(dev))
			make_mc_bits(ei_local->mcfilter, dev);
	} else {
		memset(ei_local->mcfilter, 0xFF, 8);
	}

	// The filter registers are on page 1; the receiver may take no frame while they change.
	if (netif_running(dev))
		ei_outb_p(ei_local, E8390_RXCONFIG, e8390_base + EN0_RXCR);
	ei_outb_p(ei_local, E8390_NODMA | E8390_PAGE1, e8390_base + E8390_CMD);
	for (i = 0; i < 8; i++)
		ei_outb_p(ei_local, ei_local->mcfilter[i], e8390_base + EN1_MULT + i);
	ei_outb_p(ei_local, E8390_NODMA | E8390_PAGE0, e8390_base + E8390_CMD);

	if (dev->flags & IFF_PROMISC)
		ei_outb_p(ei_local, E8390_RXCONFIG | 0x18, e8390_base + EN0_RXCR);
	else if (dev->flags & IFF_ALLMULTI || !netdev_mc_empty(dev))
		ei_outb_p(ei_local, E8390_RXCONFIG | 0x08, e8390_base + EN0_RXCR);
	else
		ei_outb_p(ei_local, E8390_RXCONFIG, e8390_base + EN0_RXCR);
}

void ei_set_multicast_list(struct net_device *dev)
{
	unsigned long flags;
	struct ei_device *ei_local = (struct ei_device *)netdev_priv(dev);

	spin_lock_irqsave(&ei_local->page_lock, flags);
	do_set_multicast_list(dev);
	spin_unlock_irqrestore(&ei_local->page_lock, flags);
}
EXPORT_SYMBOL(ei_set_multicast_list);

// ---- Allocation and chip set-up ----

const struct net_device_ops ei_netdev_ops = {
	.ndo_open = ei_open,
	.ndo_stop = ei_close,
	.ndo_start_xmit = ei_start_xmit,
	.ndo_set_rx_mode = ei_set_multicast_list,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_validate_addr = eth_validate_addr,
	.ndo_change_mtu = eth_change_mtu,
	.ndo_tx_timeout = ei_tx_timeout,
	.ndo_get_stats = ei_get_stats,
	.ndo_poll_controller = ei_poll,
};
EXPORT_SYMBOL(ei_netdev_ops);

static void ethdev_setup(struct net_device *dev)
{
	struct ei_device *ei_local = (struct ei_device *)netdev_priv(dev);

	if ((msg_enable & NETIF_MSG_DRV) && !version_printed) {
		version_printed = true;
		pr_info("%s", version);
	}
	ether_setup(dev);
	spin_lock_init(&ei_local->page_lock);
	ei_local->msg_enable = 0; // the board driver's to set
}

struct net_device *__alloc_ei_netdev(int size)
{
	struct net_device *dev = alloc_netdev_mqs(sizeof(struct ei_device) + size, "eth%d",
						  NET_NAME_UNKNOWN, ethdev_setup, 1, 1);

	if (dev)
		dev->netdev_ops = &ei_netdev_ops;
	return dev;
}
EXPORT_SYMBOL(__alloc_ei_netdev);

// page_lock held by the caller.
void NS8390_init(struct net_device *dev, int startp)
{
	unsigned long e8390_base = dev->base_addr;
	struct ei_device *ei_local = (struct ei_device *)netdev_priv(dev);
	int i;
	int endcfg = ei_local->word16 ? (ENDCFG_BASE | ENDCFG_WTS | (ei_local->bigendian ? ENDCFG_BOS : 0))
				      : ENDCFG_BASE;

	// Stop, then set up the data path and the ring with the receiver and transmitter off.
	ei_outb_p(ei_local, E8390_NODMA | E8390_PAGE0 | E8390_STOP, e8390_base + E8390_CMD);
	ei_outb_p(ei_local, endcfg, e8390_base + EN0_DCFG);
	ei_outb_p(ei_local, 0x00, e8390_base + EN0_RCNTLO);
	ei_outb_p(ei_local, 0x00, e8390_base + EN0_RCNTHI);
	ei_outb_p(ei_local, E8390_RXOFF, e8390_base + EN0_RXCR);
	ei_outb_p(ei_local, E8390_TXOFF, e8390_base + EN0_TXCR);
	ei_outb_p(ei_local, ei_local->tx_start_page, e8390_base + EN0_TPSR);
	ei_local->tx1 = ei_local->tx2 = 0;
	ei_outb_p(ei_local, ei_local->rx_start_page, e8390_base + EN0_STARTPG);
	ei_local->current_page = ei_local->rx_start_page;
	ei_local->rx_lap_end = 0;
	if (ei_local->emulated_ring)
		ei_update_fence(dev);
	else
		ei_outb_p(ei_local, ei_local->stop_page - 1, e8390_base + EN0_BOUNDARY);
	ei_outb_p(ei_local, ei_local->stop_page, e8390_base + EN0_STOPPG);
	ei_outb_p(ei_local, 0xFF, e8390_base + EN0_ISR);
	ei_outb_p(ei_local, 0x00, e8390_base + EN0_IMR);

	ei_outb_p(ei_local, E8390_NODMA | E8390_PAGE1 | E8390_STOP, e8390_base + E8390_CMD);
	for (i = 0; i < 6; i++) {
		ei_outb_p(ei_local, dev->dev_addr[i], e8390_base + EN1_PHYS + i);
		if (netif_msg_probe(ei_local) &&
		    ei_inb_p(ei_local, e8390_base + EN1_PHYS + i) != dev->dev_addr[i])
			netdev_err(dev, "Hw. address read/write mismap %d\n", i);
	}
	ei_outb_p(ei_local, ei_local->rx_start_page, e8390_base + EN1_CURPAG);
	ei_outb_p(ei_local, E8390_NODMA | E8390_PAGE0 | E8390_STOP, e8390_base + E8390_CMD);

	ei_local->tx1 = ei_local->tx2 = 0;
	ei_local->txing = 0;

	if (startp) {
		ei_outb_p(ei_local, 0xff, e8390_base + EN0_ISR);
		ei_outb_p(ei_local, ENISR_ALL, e8390_base + EN0_IMR);
		ei_outb_p(ei_local, E8390_NODMA | E8390_PAGE0 | E8390_START, e8390_base + E8390_CMD);
		ei_outb_p(ei_local, E8390_TXCONFIG, e8390_base + EN0_TXCR);
		ei_outb_p(ei_local, E8390_RXCONFIG, e8390_base + EN0_RXCR);
		do_set_multicast_list(dev);
	}
}
EXPORT_SYMBOL(NS8390_init);

static int __init ns8390_module_init(void)
{
	return 0;
}

static void __exit ns8390_module_exit(void)
{
}

module_init(ns8390_module_init);
module_exit(ns8390_module_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("NS8390 Ethernet core for board drivers");
