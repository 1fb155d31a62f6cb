// ethtool: the driver operation table for ethtool requests and the user records those requests
// carry. The records are the user interface: sizes are checked. The command numbers and the
// request dispatch belong to net/core/ethtool.cc.
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>

// Defines what passes between ethtool in user space, the network core and a driver. Each request
// record begins with its command number, so the kind of request can be read before the rest of the
// record. A driver supplies an ethtool_ops table whose slots fill or apply these records.
// Variable-length contents follow a fixed header and mostly reach the driver as a separate buffer
// argument, with the sizes coming from companion slots such as get_regs_len and get_sset_count.
struct net_device;
struct ethtool_rxnfc;
struct ethtool_rx_flow_spec;

#define ETH_GSTRING_LEN 32

struct ethtool_value {
	u32 cmd;
	u32 data;
};
static_assert(sizeof(struct ethtool_value) == 8);

struct ethtool_cmd {
	u32 cmd;
	u32 supported;
	u32 advertising;
	// The low half of the speed in Mb/s, with speed_hi as the upper half: 100000 is stored as
	// 34464 here and 1 in speed_hi. Reading this field alone goes wrong from 65536 up.
	u16 speed;
	u8 duplex;
	u8 port;
	u8 phy_address;
	u8 transceiver;
	u8 autoneg;
	u8 mdio_support;
	u32 maxtxpkt;
	u32 maxrxpkt;
	u16 speed_hi;
	u8 eth_tp_mdix;
	u8 eth_tp_mdix_ctrl;
	u32 lp_advertising;
	u32 reserved[2];
};
static_assert(sizeof(struct ethtool_cmd) == 44);

struct ethtool_drvinfo {
	u32 cmd;
	char driver[32];
	char version[32];
	char fw_version[32];
	char bus_info[32];
	char erom_version[32];
	char reserved2[12];
	// These counts and lengths tell user space how large a buffer the later requests for flags,
	// statistics, tests, EEPROM and registers need.
	u32 n_priv_flags;
	u32 n_stats;
	u32 testinfo_len;
	u32 eedump_len;
	u32 regdump_len;
};
static_assert(sizeof(struct ethtool_drvinfo) == 196);

#define SOPASS_MAX 6
struct ethtool_wolinfo {
	u32 cmd;
	u32 supported;
	u32 wolopts;
	// The six bytes end at 18 and alignment rounds the record up to 20, so clear it before filling
	// to keep the two padding bytes defined.
	u8 sopass[SOPASS_MAX];
};
static_assert(sizeof(struct ethtool_wolinfo) == 20);

struct ethtool_regs {
	u32 cmd;
	u32 version;
	u32 len;
	// A zero-length array adds nothing to sizeof: the contents start at byte 12, and a buffer
	// needs 12 plus len bytes.
	u8 data[0];
};
static_assert(sizeof(struct ethtool_regs) == 12);

struct ethtool_eeprom {
	u32 cmd;
	u32 magic;
	u32 offset;
	u32 len;
	u8 data[0];
};
static_assert(sizeof(struct ethtool_eeprom) == 16);

struct ethtool_coalesce {
	u32 cmd;
	u32 rx_coalesce_usecs;
	u32 rx_max_coalesced_frames;
	u32 rx_coalesce_usecs_irq;
	u32 rx_max_coalesced_frames_irq;
	u32 tx_coalesce_usecs;
	u32 tx_max_coalesced_frames;
	u32 tx_coalesce_usecs_irq;
	u32 tx_max_coalesced_frames_irq;
	u32 stats_block_coalesce_usecs;
	u32 use_adaptive_rx_coalesce;
	u32 use_adaptive_tx_coalesce;
	// With adaptive coalescing, the _low values apply below this packet rate, the _high values
	// above pkt_rate_high and the plain ones in between.
	u32 pkt_rate_low;
	u32 rx_coalesce_usecs_low;
	u32 rx_max_coalesced_frames_low;
	u32 tx_coalesce_usecs_low;
	u32 tx_max_coalesced_frames_low;
	u32 pkt_rate_high;
	u32 rx_coalesce_usecs_high;
	u32 rx_max_coalesced_frames_high;
	u32 tx_coalesce_usecs_high;
	u32 tx_max_coalesced_frames_high;
	u32 rate_sample_interval;
};
static_assert(sizeof(struct ethtool_coalesce) == 92);

struct ethtool_ringparam {
	u32 cmd;
	// The max fields are the device's limits and the pending fields the sizes in use; a set
	// request changes the latter.
	u32 rx_max_pending;
	u32 rx_mini_max_pending;
	u32 rx_jumbo_max_pending;
	u32 tx_max_pending;
	u32 rx_pending;
	u32 rx_mini_pending;
	u32 rx_jumbo_pending;
	u32 tx_pending;
};
static_assert(sizeof(struct ethtool_ringparam) == 36);

struct ethtool_pauseparam {
	u32 cmd;
	u32 autoneg;
	u32 rx_pause;
	u32 tx_pause;
};
static_assert(sizeof(struct ethtool_pauseparam) == 16);

struct ethtool_test {
	u32 cmd;
	u32 flags;
	u32 reserved;
	u32 len;
	u64 data[0];
};
static_assert(sizeof(struct ethtool_test) == 16);

struct ethtool_gstrings {
	u32 cmd;
	u32 string_set;
	// Counts strings, not bytes. Each takes ETH_GSTRING_LEN bytes, so 10 strings need 12 + 320 =
	// 332 bytes.
	u32 len;
	u8 data[0];
};
static_assert(sizeof(struct ethtool_gstrings) == 12);

struct ethtool_stats {
	u32 cmd;
	u32 n_stats;
	// One 64-bit value per statistic, in the order of the ETH_SS_STATS strings; 10 of them make a
	// reply of 88 bytes.
	u64 data[0];
} __attribute__((packed));
static_assert(sizeof(struct ethtool_stats) == 8);

struct ethtool_perm_addr {
	u32 cmd;
	u32 size;
	u8 data[0];
};
static_assert(sizeof(struct ethtool_perm_addr) == 8);

struct ethtool_sset_info {
	u32 cmd;
	u32 reserved;
	// Bit n asks for string set n, and data holds one count per set bit in rising order: a mask of
	// 0x12 puts the ETH_SS_STATS count in data[0] and the ETH_SS_FEATURES count in data[1].
	u64 sset_mask;
	u32 data[0];
} __attribute__((packed));
static_assert(sizeof(struct ethtool_sset_info) == 16);

struct ethtool_rxfh {
	u32 cmd;
	u32 rss_context;
	u32 indir_size;
	u32 key_size;
	u8 hfunc;
	u8 rsvd8[3];
	u32 rsvd32;
	// Holds indir_size table entries of 4 bytes and then key_size bytes of hash key: 128 entries
	// and a 40-byte key take 512 + 40 bytes after the header.
	u32 rss_config[0];
};
static_assert(sizeof(struct ethtool_rxfh) == 24);

struct ethtool_get_features_block {
	u32 available;
	u32 requested;
	u32 active;
	u32 never_changed;
};

struct ethtool_gfeatures {
	u32 cmd;
	// Counts blocks of 32 features, not bytes; feature 37 is bit 5 of block 1.
	u32 size;
	struct ethtool_get_features_block features[0];
};
static_assert(sizeof(struct ethtool_gfeatures) == 8);

struct ethtool_set_features_block {
	// Selects the bits to change; others keep their state whatever requested says. A valid of 0x6
	// with requested 0x2 turns bit 1 on and bit 2 off.
	u32 valid;
	u32 requested;
};

struct ethtool_sfeatures {
	u32 cmd;
	u32 size;
	struct ethtool_set_features_block features[0];
};
static_assert(sizeof(struct ethtool_sfeatures) == 8);

#define ETHTOOL_FLASH_MAX_FILENAME 128
struct ethtool_flash {
	u32 cmd;
	u32 region;
	// Room for a name of 127 characters and its NUL.
	char data[ETHTOOL_FLASH_MAX_FILENAME];
};
static_assert(sizeof(struct ethtool_flash) == 136);

struct ethtool_channels {
	u32 cmd;
	u32 max_rx;
	u32 max_tx;
	u32 max_other;
	u32 max_combined;
	u32 rx_count;
	u32 tx_count;
	u32 other_count;
	u32 combined_count;
};
static_assert(sizeof(struct ethtool_channels) == 36);

struct ethtool_dump {
	u32 cmd;
	u32 version;
	u32 flag;
	u32 len;
	u8 data[0];
};
static_assert(sizeof(struct ethtool_dump) == 16);

struct ethtool_ts_info {
	u32 cmd;
	u32 so_timestamping;
	// Signed, so that -1 can say the device has no PTP hardware clock.
	s32 phc_index;
	u32 tx_types;
	u32 tx_reserved[3];
	u32 rx_filters;
	u32 rx_reserved[3];
};
static_assert(sizeof(struct ethtool_ts_info) == 44);

struct ethtool_modinfo {
	u32 cmd;
	u32 type;
	u32 eeprom_len;
	u32 reserved[8];
};
static_assert(sizeof(struct ethtool_modinfo) == 44);

struct ethtool_eee {
	u32 cmd;
	u32 supported;
	u32 advertised;
	u32 lp_advertised;
	u32 eee_active;
	u32 eee_enabled;
	u32 tx_lpi_enabled;
	u32 tx_lpi_timer;
	u32 reserved[2];
};
static_assert(sizeof(struct ethtool_eee) == 40);

struct ethtool_tunable {
	u32 cmd;
	u32 id;
	// Gives the value's type from tunable_type_id and must agree with len: a U32 tunable has a len
	// of 4.
	u32 type_id;
	u32 len;
	void *data[0];
};
static_assert(sizeof(struct ethtool_tunable) == 16);

// Feature blocks of the get/set features requests: 32 feature bits each.
#define ETHTOOL_DEV_FEATURE_WORDS 2

// The values are user interface and also serve as bit numbers in sset_mask, so existing ones must
// not be renumbered.
enum ethtool_stringset {
	ETH_SS_TEST = 0,
	ETH_SS_STATS = 1,
	ETH_SS_PRIV_FLAGS = 2,
	ETH_SS_NTUPLE_FILTERS = 3,
	ETH_SS_FEATURES = 4,
	ETH_SS_RSS_HASH_FUNCS = 5,
};

enum {
	ETH_RSS_HASH_TOP_BIT = 0,
	ETH_RSS_HASH_XOR_BIT = 1,
	// One past the last bit number; a new hash function goes before it and raises it.
	ETH_RSS_HASH_FUNCS_COUNT = 2,
};
#define ETH_RSS_HASH_TOP (1 << ETH_RSS_HASH_TOP_BIT)
#define ETH_RSS_HASH_XOR (1 << ETH_RSS_HASH_XOR_BIT)
#define ETH_RSS_HASH_UNKNOWN 0
// The same 0 has two readings: an unknown function when reported, and keep the current one when
// setting.
#define ETH_RSS_HASH_NO_CHANGE 0

// The legacy flag word.
enum ethtool_flags {
	ETH_FLAG_TXVLAN = 1 << 7,
	ETH_FLAG_RXVLAN = 1 << 8,
	ETH_FLAG_LRO = 1 << 15,
	ETH_FLAG_NTUPLE = 1 << 27,
	ETH_FLAG_RXHASH = 1 << 28,
};

// Bit numbers; the masks below are what gets combined into the result of a set-features request.
enum ethtool_sfeatures_retval_bits {
	ETHTOOL_F_UNSUPPORTED__BIT = 0,
	ETHTOOL_F_WISH__BIT = 1,
	ETHTOOL_F_COMPAT__BIT = 2,
};
#define ETHTOOL_F_UNSUPPORTED (1 << ETHTOOL_F_UNSUPPORTED__BIT)
#define ETHTOOL_F_WISH (1 << ETHTOOL_F_WISH__BIT)
#define ETHTOOL_F_COMPAT (1 << ETHTOOL_F_COMPAT__BIT)

enum ethtool_phys_id_state {
	ETHTOOL_ID_INACTIVE = 0,
	ETHTOOL_ID_ACTIVE = 1,
	ETHTOOL_ID_ON = 2,
	ETHTOOL_ID_OFF = 3,
};

enum tunable_id {
	ETHTOOL_ID_UNSPEC = 0,
	ETHTOOL_RX_COPYBREAK = 1,
	ETHTOOL_TX_COPYBREAK = 2,
};

enum tunable_type_id {
	ETHTOOL_TUNABLE_UNSPEC = 0,
	ETHTOOL_TUNABLE_U8 = 1,
	ETHTOOL_TUNABLE_U16 = 2,
	ETHTOOL_TUNABLE_U32 = 3,
	ETHTOOL_TUNABLE_U64 = 4,
	ETHTOOL_TUNABLE_STRING = 5,
	ETHTOOL_TUNABLE_S8 = 6,
	ETHTOOL_TUNABLE_S16 = 7,
	ETHTOOL_TUNABLE_S32 = 8,
	ETHTOOL_TUNABLE_S64 = 9,
};

#define NETDEV_RSS_KEY_LEN 52

// Slots that return void can't report failure, while those that return int can give a negative
// error number. Several take a data pointer without a length, so a driver must write no more than
// its matching size or count slot announced.
struct ethtool_ops {
	int (*get_settings)(struct net_device *dev, struct ethtool_cmd *cmd);
	int (*set_settings)(struct net_device *dev, struct ethtool_cmd *cmd);
	void (*get_drvinfo)(struct net_device *dev, struct ethtool_drvinfo *info);
	int (*get_regs_len)(struct net_device *dev);
	void (*get_regs)(struct net_device *dev, struct ethtool_regs *regs, void *p);
	void (*get_wol)(struct net_device *dev, struct ethtool_wolinfo *wol);
	int (*set_wol)(struct net_device *dev, struct ethtool_wolinfo *wol);
	u32 (*get_msglevel)(struct net_device *dev);
	void (*set_msglevel)(struct net_device *dev, u32 value);
	int (*nway_reset)(struct net_device *dev);
	u32 (*get_link)(struct net_device *dev);
	int (*get_eeprom_len)(struct net_device *dev);
	int (*get_eeprom)(struct net_device *dev, struct ethtool_eeprom *eeprom, u8 *data);
	int (*set_eeprom)(struct net_device *dev, struct ethtool_eeprom *eeprom, u8 *data);
	int (*get_coalesce)(struct net_device *dev, struct ethtool_coalesce *ec);
	int (*set_coalesce)(struct net_device *dev, struct ethtool_coalesce *ec);
	void (*get_ringparam)(struct net_device *dev, struct ethtool_ringparam *ring);
	int (*set_ringparam)(struct net_device *dev, struct ethtool_ringparam *ring);
	void (*get_pauseparam)(struct net_device *dev, struct ethtool_pauseparam *pause);
	int (*set_pauseparam)(struct net_device *dev, struct ethtool_pauseparam *pause);
	void (*self_test)(struct net_device *dev, struct ethtool_test *test, u64 *data);
	// Writes one ETH_GSTRING_LEN slot per string, as many as get_sset_count returns for the same
	// set; a mismatch would overrun the buffer or shift names against values.
	void (*get_strings)(struct net_device *dev, u32 stringset, u8 *data);
	int (*set_phys_id)(struct net_device *dev, enum ethtool_phys_id_state state);
	void (*get_ethtool_stats)(struct net_device *dev, struct ethtool_stats *stats, u64 *data);
	// Runs before the other operations of a request and can refuse it with an error; complete is
	// its counterpart afterwards.
	int (*begin)(struct net_device *dev);
	void (*complete)(struct net_device *dev);
	// One word limits a driver to 32 private flags, bit n being named by string n of
	// ETH_SS_PRIV_FLAGS.
	u32 (*get_priv_flags)(struct net_device *dev);
	int (*set_priv_flags)(struct net_device *dev, u32 flags);
	int (*get_sset_count)(struct net_device *dev, int sset);
	int (*get_rxnfc)(struct net_device *dev, struct ethtool_rxnfc *info, u32 *rule_locs);
	int (*set_rxnfc)(struct net_device *dev, struct ethtool_rxnfc *info);
	int (*flash_device)(struct net_device *dev, struct ethtool_flash *flash);
	int (*reset)(struct net_device *dev, u32 *flags);
	u32 (*get_rxfh_key_size)(struct net_device *dev);
	u32 (*get_rxfh_indir_size)(struct net_device *dev);
	int (*get_rxfh)(struct net_device *dev, u32 *indir, u8 *key, u8 *hfunc);
	// Neither the table's nor the key's length is passed; the driver relies on the sizes its
	// get_rxfh_indir_size and get_rxfh_key_size report.
	int (*set_rxfh)(struct net_device *dev, const u32 *indir, const u8 *key, const u8 hfunc);
	void (*get_channels)(struct net_device *dev, struct ethtool_channels *channels);
	int (*set_channels)(struct net_device *dev, struct ethtool_channels *channels);
	int (*get_dump_flag)(struct net_device *dev, struct ethtool_dump *dump);
	int (*get_dump_data)(struct net_device *dev, struct ethtool_dump *dump, void *data);
	int (*set_dump)(struct net_device *dev, struct ethtool_dump *dump);
	int (*get_ts_info)(struct net_device *dev, struct ethtool_ts_info *info);
	int (*get_module_info)(struct net_device *dev, struct ethtool_modinfo *modinfo);
	int (*get_module_eeprom)(struct net_device *dev, struct ethtool_eeprom *eeprom, u8 *data);
	int (*get_eee)(struct net_device *dev, struct ethtool_eee *eee);
	int (*set_eee)(struct net_device *dev, struct ethtool_eee *eee);
	int (*get_tunable)(struct net_device *dev, const struct ethtool_tunable *tuna, void *data);
	int (*set_tunable)(struct net_device *dev, const struct ethtool_tunable *tuna,
			   const void *data);
};

extern "C" {
// The extern is needed even inside this block: a C++ const object without it would be a definition
// with internal linkage.
extern const struct ethtool_ops default_ethtool_ops;
u32 ethtool_op_get_link(struct net_device *dev);
int ethtool_op_get_ts_info(struct net_device *dev, struct ethtool_ts_info *eti);
void netdev_rss_key_fill(void *buffer, size_t len);
int __ethtool_get_settings(struct net_device *dev, struct ethtool_cmd *cmd);
// Works in the ETH_FLAG_* bits of the legacy flag word, not in the feature blocks.
u32 __ethtool_get_flags(struct net_device *dev);
int __ethtool_set_flags(struct net_device *dev, u32 flags);
int __ethtool_get_sset_count(struct net_device *dev, int sset);
int __ethtool_get_module_info(struct net_device *dev, struct ethtool_modinfo *modinfo);
int __ethtool_get_module_eeprom(struct net_device *dev, struct ethtool_eeprom *ee, u8 *data);
}
