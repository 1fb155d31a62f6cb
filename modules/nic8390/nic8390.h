// The NS8390 core's interface to the board drivers it serves: the device's private area, the
// header the chip writes in front of every received frame, the register map, and the exported
// entry points. A board driver allocates its device with alloc_ei_netdev(), fills in the four
// callbacks and the page layout of its card memory, and registers the device with ei_netdev_ops.
#pragma once
#include <norvo/types.h>
#include <norvo/spinlock.h>
#include <norvo/netdevice.h>
#include <norvo/interrupt.h>

extern "C" {

// Written by the chip at the start of each frame in ring memory.
struct e8390_pkt_hdr {
	u8 status; // the receive status register's value for this frame
	u8 next;   // ring page of the next frame
	u16 count; // little-endian: frame length including these 4 bytes
};
static_assert(sizeof(struct e8390_pkt_hdr) == 4);

// The private area of a device the core drives; page_lock serialises every register access, and
// the transmit path additionally masks the card and its interrupt line while it has the chip.
struct ei_device {
	const char *name;
	void (*reset_8390)(struct net_device *);
	void (*get_8390_hdr)(struct net_device *, struct e8390_pkt_hdr *, int ring_page);
	void (*block_output)(struct net_device *, int count, const unsigned char *buf,
			     int start_page);
	void (*block_input)(struct net_device *, int count, struct sk_buff *skb, int ring_offset);
	unsigned long rmem_start;
	unsigned long rmem_end;
	void __iomem *mem;
	unsigned char mcfilter[8];
	unsigned open : 1;
	unsigned word16 : 1;
	unsigned bigendian : 1;
	unsigned txing : 1;
	unsigned irqlock : 1;
	unsigned dmaing : 1;
	unsigned char tx_start_page, rx_start_page, stop_page;
	unsigned char current_page; // the page of the host's next frame
	// Set by the board driver for the emulated NE2000, whose ring-full rule differs from the
	// chip's (nic8390.cc, ei_set_fence()): the walk then keeps the card off the ring's end.
	unsigned emulated_ring : 1;
	// Set by the board driver for a card that needs no pause after a register access (an
	// emulated one).
	unsigned io_nodelay : 1;
	unsigned char rx_lap_end;   // emulated_ring: 0, or the page the card was sent back to the start at
	// emulated_ring: the walk found the card without room for a full frame and has not yet
	// seen room again (one overrun counted per such stretch).
	unsigned rx_ring_full : 1;
	unsigned char interface_num;
	unsigned char txqueue;
	short tx1, tx2;
	short lasttx;
	unsigned char reg0;
	unsigned char reg5;
	unsigned char saved_irq;
	u32 *reg_offset;
	spinlock_t page_lock;
	void *priv;
	u32 msg_enable;
};

// Each transmit buffer holds one full frame: 6 pages of 256 bytes.
#define TX_PAGES 12
#define ETH_ZLEN_8390 60

#define ei_status (*(struct ei_device *)netdev_priv(dev))

// The chip's registers, offsets from the device's I/O base (page 0 unless noted).
enum : unsigned int {
	E8390_CMD = 0x00,
	EN0_STARTPG = 0x01,  // w: receive ring start page
	EN0_STOPPG = 0x02,   // w: receive ring stop page
	EN0_BOUNDARY = 0x03, // boundary: last page the host read (emulated_ring: below the ring)
	EN0_TSR = 0x04,      // r: transmit status
	EN0_TPSR = 0x04,     // w: transmit start page
	EN0_NCR = 0x05,      // r: collision count
	EN0_TCNTLO = 0x05,   // w: transmit byte count
	EN0_TCNTHI = 0x06,
	EN0_ISR = 0x07,      // interrupt status
	EN0_RSARLO = 0x08,   // w: remote DMA start address
	EN0_RSARHI = 0x09,
	EN0_RCNTLO = 0x0a,   // w: remote byte count
	EN0_RCNTHI = 0x0b,
	EN0_RSR = 0x0c,      // r: receive status
	EN0_RXCR = 0x0c,     // w: receive configuration
	EN0_TXCR = 0x0d,     // w: transmit configuration
	EN0_COUNTER0 = 0x0d, // r: frame alignment errors
	EN0_DCFG = 0x0e,     // w: data configuration
	EN0_COUNTER1 = 0x0e, // r: CRC errors
	EN0_IMR = 0x0f,      // w: interrupt mask
	EN0_COUNTER2 = 0x0f, // r: missed frames
	EN1_PHYS = 0x01,     // page 1: station address, 6 registers
	EN1_CURPAG = 0x07,   // page 1: current page
	EN1_MULT = 0x08,     // page 1: multicast filter, 8 registers
};

// Command register bits and the values written.
enum : u8 {
	E8390_STOP = 0x01,
	E8390_START = 0x02,
	E8390_TRANS = 0x04,
	E8390_RREAD = 0x08,
	E8390_RWRITE = 0x10,
	E8390_NODMA = 0x20,
	E8390_PAGE0 = 0x00,
	E8390_PAGE1 = 0x40,
};

// Interrupt status and mask bits.
enum : u8 {
	ENISR_RX = 0x01,
	ENISR_TX = 0x02,
	ENISR_RX_ERR = 0x04,
	ENISR_TX_ERR = 0x08,
	ENISR_OVER = 0x10,
	ENISR_COUNTERS = 0x20,
	ENISR_RDC = 0x40,
	ENISR_RESET = 0x80,
	ENISR_ALL = 0x3f,
};

// Receive and transmit status bits.
enum : u8 {
	ENRSR_RXOK = 0x01,
	ENRSR_FO = 0x08,
	ENRSR_PHY = 0x20,
	ENTSR_PTX = 0x01,
	ENTSR_COL = 0x04,
	ENTSR_ABT = 0x08,
	ENTSR_CRS = 0x10,
	ENTSR_FU = 0x20,
	ENTSR_CDH = 0x40,
	ENTSR_OWC = 0x80,
};

// Configuration values.
enum : u8 {
	E8390_RXCONFIG = 0x04,    // broadcast
	E8390_RXOFF = 0x20,       // monitor mode: receiver off
	E8390_TXCONFIG = 0x00,
	E8390_TXOFF = 0x02,       // internal loopback: transmitter off
	ENDCFG_WTS = 0x01,        // 16-bit data path
	ENDCFG_BOS = 0x02,        // big-endian byte order
	ENDCFG_BASE = 0x48,       // byte transfers, FIFO threshold 8
};

// Message classes of msg_enable (the network core's bits for drivers' messages).
#ifndef NETIF_MSG_DRV
#define NETIF_MSG_DRV 0x0001
#define NETIF_MSG_PROBE 0x0002
#define NETIF_MSG_LINK 0x0004
#define NETIF_MSG_TIMER 0x0008
#define NETIF_MSG_IFDOWN 0x0010
#define NETIF_MSG_IFUP 0x0020
#define NETIF_MSG_RX_ERR 0x0040
#define NETIF_MSG_TX_ERR 0x0080
#define NETIF_MSG_TX_QUEUED 0x0100
#define NETIF_MSG_INTR 0x0200
#define NETIF_MSG_TX_DONE 0x0400
#define NETIF_MSG_RX_STATUS 0x0800
#define netif_msg_drv(p) ((p)->msg_enable & NETIF_MSG_DRV)
#define netif_msg_probe(p) ((p)->msg_enable & NETIF_MSG_PROBE)
#define netif_msg_rx_err(p) ((p)->msg_enable & NETIF_MSG_RX_ERR)
#define netif_msg_tx_err(p) ((p)->msg_enable & NETIF_MSG_TX_ERR)
#define netif_msg_tx_queued(p) ((p)->msg_enable & NETIF_MSG_TX_QUEUED)
#define netif_msg_intr(p) ((p)->msg_enable & NETIF_MSG_INTR)
#define netif_msg_rx_status(p) ((p)->msg_enable & NETIF_MSG_RX_STATUS)
#endif

// A driver message of class `type` (rx_err, intr, ...), printed when the device enables it.
#define ei_msg(level, priv, type, dev, fmt, ...)                                  \
	do {                                                                      \
		if (netif_msg_##type(priv))                                       \
			netdev_printk(level, dev, fmt, ##__VA_ARGS__);            \
	} while (0)

extern const struct net_device_ops ei_netdev_ops;

struct net_device *__alloc_ei_netdev(int size);
static inline struct net_device *alloc_ei_netdev(void)
{
	return __alloc_ei_netdev(0);
}
void NS8390_init(struct net_device *dev, int startp);
int ei_open(struct net_device *dev);
int ei_close(struct net_device *dev);
netdev_tx_t ei_start_xmit(struct sk_buff *skb, struct net_device *dev);
struct net_device_stats *ei_get_stats(struct net_device *dev);
void ei_set_multicast_list(struct net_device *dev);
void ei_tx_timeout(struct net_device *dev);
void ei_poll(struct net_device *dev);
irqreturn_t ei_interrupt(int irq, void *dev_id);

} // extern "C"
