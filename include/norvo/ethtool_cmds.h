// Device control requests: the command numbers of the SIOCETHTOOL interface and the request
// records that the core reads whole (flow classification, the receive indirection table). Every
// layout here is seen by user space: sizes are checked.
#pragma once
#include <norvo/types.h>
#include <norvo/ethtool.h>

enum {
	ETHTOOL_GSET = 0x01,
	ETHTOOL_SSET = 0x02,
	ETHTOOL_GDRVINFO = 0x03,
	ETHTOOL_GREGS = 0x04,
	ETHTOOL_GWOL = 0x05,
	ETHTOOL_SWOL = 0x06,
	ETHTOOL_GMSGLVL = 0x07,
	ETHTOOL_SMSGLVL = 0x08,
	ETHTOOL_NWAY_RST = 0x09,
	ETHTOOL_GLINK = 0x0a,
	ETHTOOL_GEEPROM = 0x0b,
	ETHTOOL_SEEPROM = 0x0c,
	ETHTOOL_GCOALESCE = 0x0e,
	ETHTOOL_SCOALESCE = 0x0f,
	ETHTOOL_GRINGPARAM = 0x10,
	ETHTOOL_SRINGPARAM = 0x11,
	ETHTOOL_GPAUSEPARAM = 0x12,
	ETHTOOL_SPAUSEPARAM = 0x13,
	ETHTOOL_GRXCSUM = 0x14,
	ETHTOOL_SRXCSUM = 0x15,
	ETHTOOL_GTXCSUM = 0x16,
	ETHTOOL_STXCSUM = 0x17,
	ETHTOOL_GSG = 0x18,
	ETHTOOL_SSG = 0x19,
	ETHTOOL_TEST = 0x1a,
	ETHTOOL_GSTRINGS = 0x1b,
	ETHTOOL_PHYS_ID = 0x1c,
	ETHTOOL_GSTATS = 0x1d,
	ETHTOOL_GTSO = 0x1e,
	ETHTOOL_STSO = 0x1f,
	ETHTOOL_GPERMADDR = 0x20,
	ETHTOOL_GUFO = 0x21,
	ETHTOOL_SUFO = 0x22,
	ETHTOOL_GGSO = 0x23,
	ETHTOOL_SGSO = 0x24,
	ETHTOOL_GFLAGS = 0x25,
	ETHTOOL_SFLAGS = 0x26,
	ETHTOOL_GPFLAGS = 0x27,
	ETHTOOL_SPFLAGS = 0x28,
	ETHTOOL_GRXFH = 0x29,
	ETHTOOL_SRXFH = 0x2a,
	ETHTOOL_GGRO = 0x2b,
	ETHTOOL_SGRO = 0x2c,
	ETHTOOL_GRXRINGS = 0x2d,
	ETHTOOL_GRXCLSRLCNT = 0x2e,
	ETHTOOL_GRXCLSRULE = 0x2f,
	ETHTOOL_GRXCLSRLALL = 0x30,
	ETHTOOL_SRXCLSRLDEL = 0x31,
	ETHTOOL_SRXCLSRLINS = 0x32,
	ETHTOOL_FLASHDEV = 0x33,
	ETHTOOL_RESET = 0x34,
	ETHTOOL_GSSET_INFO = 0x37,
	ETHTOOL_GRXFHINDIR = 0x38,
	ETHTOOL_SRXFHINDIR = 0x39,
	ETHTOOL_GFEATURES = 0x3a,
	ETHTOOL_SFEATURES = 0x3b,
	ETHTOOL_GCHANNELS = 0x3c,
	ETHTOOL_SCHANNELS = 0x3d,
	ETHTOOL_SET_DUMP = 0x3e,
	ETHTOOL_GET_DUMP_FLAG = 0x3f,
	ETHTOOL_GET_DUMP_DATA = 0x40,
	ETHTOOL_GET_TS_INFO = 0x41,
	ETHTOOL_GMODULEINFO = 0x42,
	ETHTOOL_GMODULEEEPROM = 0x43,
	ETHTOOL_GEEE = 0x44,
	ETHTOOL_SEEE = 0x45,
	ETHTOOL_GRSSH = 0x46,
	ETHTOOL_SRSSH = 0x47,
	ETHTOOL_GTUNABLE = 0x48,
	ETHTOOL_STUNABLE = 0x49,
};

#define DUPLEX_HALF 0x00
#define DUPLEX_FULL 0x01

static inline u32 ethtool_cmd_speed(const struct ethtool_cmd *ep)
{
	return ((u32)ep->speed_hi << 16) | ep->speed;
}

// A classification rule: the core passes it through to the driver unread.
struct ethtool_rx_flow_spec {
	u32 flow_type;
	u8 h_u[52];
	u8 h_ext[20];
	u8 m_u[52];
	u8 m_ext[20];
	u64 ring_cookie;
	u32 location;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct ethtool_rx_flow_spec) == 160);

struct ethtool_rxnfc {
	u32 cmd;
	u32 flow_type;
	u64 data;
	struct ethtool_rx_flow_spec fs;
	u32 rule_cnt;
	u32 rule_locs[0];
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct ethtool_rxnfc) == 180);
static_assert(__builtin_offsetof(struct ethtool_rxnfc, fs) == 16);

// The largest rule list a get-all-rules request may ask for.
#define ETHTOOL_RULE_CNT_MAX 1048576

struct ethtool_rxfh_indir {
	u32 cmd;
	u32 size;
	u32 ring_index[0];
};
static_assert(sizeof(struct ethtool_rxfh_indir) == 8);

// indir_size of a hash configuration request that leaves the table as it is.
#define ETH_RXFH_INDIR_NO_CHANGE 0xffffffff

static inline u32 ethtool_rxfh_indir_default(u32 index, u32 n_rx_rings)
{
	return index % n_rx_rings;
}
