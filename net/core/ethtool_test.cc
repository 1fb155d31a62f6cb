// Device control requests through dev_ethtool on a registered test device: unknown commands,
// EEPROM chunking, feature switching and its refusals, string-set counts, the default receive
// indirection table, and the permanent-address buffer check.
#include <net/rtnetlink.h>
#include <norvo/netdevice.h>
#include <norvo/ethtool.h>
#include <norvo/ethtool_cmds.h>
#include <norvo/phy.h>
#include <net/sock.h>
#include <norvo/if.h>
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/string.h>

// What the test driver saw.
static struct {
	u32 chunks[8];
	int nchunks;
	u32 indir[8];
	bool indir_set;
} seen;

static int fx_get_eeprom_len(struct net_device *)
{
	return 10000;
}

static int fx_get_eeprom(struct net_device *, struct ethtool_eeprom *ee, u8 *data)
{
	if (seen.nchunks < 8)
		seen.chunks[seen.nchunks++] = ee->len;
	memset(data, (u8)ee->offset, ee->len);
	return 0;
}

static u32 fx_get_rxfh_indir_size(struct net_device *)
{
	return 8;
}

static int fx_get_rxfh(struct net_device *, u32 *, u8 *, u8 *)
{
	return 0;
}

static int fx_set_rxfh(struct net_device *, const u32 *indir, const u8 *, const u8)
{
	if (indir)
		memcpy(seen.indir, indir, sizeof(seen.indir));
	seen.indir_set = indir != nullptr;
	return 0;
}

static int fx_get_rxnfc(struct net_device *, struct ethtool_rxnfc *info, u32 *)
{
	if (info->cmd != ETHTOOL_GRXRINGS)
		return -EOPNOTSUPP;
	info->data = 4;
	return 0;
}

static const struct ethtool_ops fx_ethtool_ops = {
	.get_eeprom_len = fx_get_eeprom_len,
	.get_eeprom = fx_get_eeprom,
	.get_rxnfc = fx_get_rxnfc,
	.get_rxfh_indir_size = fx_get_rxfh_indir_size,
	.get_rxfh = fx_get_rxfh,
	.set_rxfh = fx_set_rxfh,
};

static const struct net_device_ops fx_netdev_ops = {};

static void fx_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &fx_netdev_ops;
	dev->ethtool_ops = &fx_ethtool_ops;
	// Scatter-gather may change, segmentation may not; receive VLAN parsing may change.
	dev->hw_features = NETIF_F_SG | NETIF_F_HW_VLAN_CTAG_RX;
	dev->features = NETIF_F_SG;
}

static struct net_device *fx_dev;

static bool fx_up(struct ktest *t)
{
	fx_dev = alloc_netdev(0, "kteth%d", NET_NAME_ENUM, fx_setup);
	KTEST_EXPECT(t, fx_dev != nullptr);
	if (!fx_dev)
		return false;
	rtnl_lock();
	int err = register_netdevice(fx_dev);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, err, 0);
	if (err) {
		free_netdev(fx_dev);
		return false;
	}
	memset(&seen, 0, sizeof(seen));
	return true;
}

static void fx_down(void)
{
	rtnl_lock();
	unregister_netdevice_queue(fx_dev, nullptr);
	rtnl_unlock();
	free_netdev(fx_dev);
}

// Issues one request with the record at buf, as the ioctl layer would.
static int fx_request(void *buf)
{
	struct ifreq ifr = {};

	strlcpy(ifr.ifr_name, fx_dev->name, IFNAMSIZ);
	ifr.ifr_data = ktest_user_ptr(buf);
	rtnl_lock();
	int rc = dev_ethtool(&init_net, &ifr);
	rtnl_unlock();
	return rc;
}

static void unknown_commands(struct ktest *t)
{
	static const u32 cmds[] = { 0x00, 0x0d, 0x35, 0x36, 0x4a, 0x1000 };

	if (!fx_up(t))
		return;
	for (u32 cmd : cmds) {
		struct ethtool_value v = { .cmd = cmd };

		KTEST_EXPECT_MSG(t, fx_request(&v) == -EOPNOTSUPP, "command %#x", cmd);
	}
	fx_down();
}

// An EEPROM read goes through one page in chunks; an empty or out-of-range one is refused.
static void eeprom_chunks(struct ktest *t)
{
	KTEST_BIG(u8, buf, sizeof(struct ethtool_eeprom) + 10000);
	struct ethtool_eeprom *ee = (struct ethtool_eeprom *)buf;

	if (!fx_up(t))
		return;
	*ee = { .cmd = ETHTOOL_GEEPROM, .magic = 0, .offset = 0, .len = 10000 };
	KTEST_EXPECT_EQ(t, fx_request(buf), 0);
	KTEST_EXPECT_EQ(t, seen.nchunks, 3);
	KTEST_EXPECT_EQ(t, seen.chunks[0], 4096u);
	KTEST_EXPECT_EQ(t, seen.chunks[1], 4096u);
	KTEST_EXPECT_EQ(t, seen.chunks[2], 1808u);
	KTEST_EXPECT_EQ(t, ee->len, 10000u);
	KTEST_EXPECT_EQ(t, ee->offset, 0u);
	// Each chunk carries its own offset's mark: the copies landed in order.
	KTEST_EXPECT_EQ(t, buf[sizeof(*ee) + 4096], 4096 & 0xff);

	static const struct {
		u32 offset, len;
	} bad[] = { { 0, 0 }, { 9000, 1001 }, { 0xffffff00, 0x200 } };
	for (const auto &b : bad) {
		*ee = { .cmd = ETHTOOL_GEEPROM, .magic = 0, .offset = b.offset, .len = b.len };
		KTEST_EXPECT_MSG(t, fx_request(buf) == -EINVAL, "offset %u len %u", b.offset, b.len);
	}
	fx_down();
}

static void feature_switches(struct ktest *t)
{
	if (!fx_up(t))
		return;

	// Legacy one-feature set: a group the device cannot change at all is refused.
	struct ethtool_value v = { .cmd = ETHTOOL_STSO, .data = 1 };
	KTEST_EXPECT_EQ(t, fx_request(&v), -EOPNOTSUPP);
	v = { .cmd = ETHTOOL_SSG, .data = 0 };
	KTEST_EXPECT_EQ(t, fx_request(&v), 0);
	KTEST_EXPECT(t, !(fx_dev->features & NETIF_F_SG));
	v = { .cmd = ETHTOOL_GSG, .data = 7 };
	KTEST_EXPECT_EQ(t, fx_request(&v), 0);
	KTEST_EXPECT_EQ(t, v.data, 0u);

	// Feature blocks: a never-changing bit is malformed; a bit the device cannot change is
	// dropped and reported.
	struct {
		struct ethtool_sfeatures hdr;
		struct ethtool_set_features_block blocks[2];
	} sf = {};
	sf.hdr = { .cmd = ETHTOOL_SFEATURES, .size = 2 };
	sf.blocks[0] = { .valid = (u32)NETIF_F_LLTX, .requested = 0 };
	KTEST_EXPECT_EQ(t, fx_request(&sf), -EINVAL);
	sf.blocks[0] = { .valid = (u32)(NETIF_F_TSO | NETIF_F_SG), .requested = (u32)(NETIF_F_TSO | NETIF_F_SG) };
	KTEST_EXPECT_EQ(t, fx_request(&sf), ETHTOOL_F_UNSUPPORTED);
	KTEST_EXPECT(t, fx_dev->features & NETIF_F_SG);
	KTEST_EXPECT(t, !(fx_dev->features & NETIF_F_TSO));
	sf.hdr.size = 1;
	KTEST_EXPECT_EQ(t, fx_request(&sf), -EINVAL);

	// Legacy flags: LRO cannot change but RX VLAN parsing can (-EINVAL); alone it is -EOPNOTSUPP.
	v = { .cmd = ETHTOOL_SFLAGS, .data = ETH_FLAG_LRO | ETH_FLAG_RXVLAN };
	KTEST_EXPECT_EQ(t, fx_request(&v), -EINVAL);
	v = { .cmd = ETHTOOL_SFLAGS, .data = ETH_FLAG_LRO };
	KTEST_EXPECT_EQ(t, fx_request(&v), -EOPNOTSUPP);
	v = { .cmd = ETHTOOL_SFLAGS, .data = ETH_FLAG_RXVLAN };
	KTEST_EXPECT_EQ(t, fx_request(&v), 0);
	KTEST_EXPECT(t, fx_dev->features & NETIF_F_HW_VLAN_CTAG_RX);
	fx_down();
}

static void sset_info_and_strings(struct ktest *t)
{
	if (!fx_up(t))
		return;
	struct {
		struct ethtool_sset_info hdr;
		u32 data[4];
	} si = {};
	si.hdr.cmd = ETHTOOL_GSSET_INFO;
	si.hdr.sset_mask = 0;
	si.data[0] = 0xdead;
	KTEST_EXPECT_EQ(t, fx_request(&si), 0);
	KTEST_EXPECT_EQ(t, si.data[0], 0xdeadu);

	// The driver has no string sets of its own: only the features and hash functions answer.
	si.hdr.sset_mask = (1ULL << ETH_SS_STATS) | (1ULL << ETH_SS_FEATURES) |
			   (1ULL << ETH_SS_RSS_HASH_FUNCS);
	KTEST_EXPECT_EQ(t, fx_request(&si), 0);
	KTEST_EXPECT_EQ(t, si.hdr.sset_mask,
			(1ULL << ETH_SS_FEATURES) | (1ULL << ETH_SS_RSS_HASH_FUNCS));
	KTEST_EXPECT_EQ(t, si.data[0], 45u);
	KTEST_EXPECT_EQ(t, si.data[1], 2u);

	static u8 sbuf[sizeof(struct ethtool_gstrings) + 2 * ETH_GSTRING_LEN];
	struct ethtool_gstrings *gs = (struct ethtool_gstrings *)sbuf;
	*gs = { .cmd = ETHTOOL_GSTRINGS, .string_set = ETH_SS_RSS_HASH_FUNCS, .len = 0 };
	KTEST_EXPECT_EQ(t, fx_request(sbuf), 0);
	KTEST_EXPECT_EQ(t, gs->len, 2u);
	KTEST_EXPECT(t, !strcmp((char *)sbuf + sizeof(*gs), "toeplitz"));
	KTEST_EXPECT(t, !strcmp((char *)sbuf + sizeof(*gs) + ETH_GSTRING_LEN, "xor"));
	fx_down();
}

static void indirection_default_and_perm_addr(struct ktest *t)
{
	if (!fx_up(t))
		return;
	struct ethtool_rxfh_indir ri = { .cmd = ETHTOOL_SRXFHINDIR, .size = 0 };
	KTEST_EXPECT_EQ(t, fx_request(&ri), 0);
	KTEST_EXPECT(t, seen.indir_set);
	for (u32 i = 0; i < 8; i++)
		KTEST_EXPECT_MSG(t, seen.indir[i] == i % 4, "entry %u is %u", i, seen.indir[i]);
	ri.size = 5;
	KTEST_EXPECT_EQ(t, fx_request(&ri), -EINVAL);

	struct {
		struct ethtool_perm_addr hdr;
		u8 data[32];
	} pa = {};
	pa.hdr = { .cmd = ETHTOOL_GPERMADDR, .size = 5 };
	KTEST_EXPECT_EQ(t, fx_request(&pa), -ETOOSMALL);
	pa.hdr.size = 32;
	KTEST_EXPECT_EQ(t, fx_request(&pa), 0);
	KTEST_EXPECT_EQ(t, pa.hdr.size, 6u);
	fx_down();
}

// A PHY's driver answers time stamping and module requests before the device, each slot on its
// own; without a PHY (or a slot of its driver) the device's operations or the defaults answer.
static int fx_phy_ts_info(struct phy_device *, struct ethtool_ts_info *info)
{
	info->so_timestamping = SOF_TIMESTAMPING_TX_HARDWARE;
	info->phc_index = 3;
	return 0;
}

static int fx_phy_module_info(struct phy_device *, struct ethtool_modinfo *modinfo)
{
	modinfo->type = 0x2;
	modinfo->eeprom_len = 16;
	return 0;
}

static int fx_phy_module_eeprom(struct phy_device *, struct ethtool_eeprom *ee, u8 *data)
{
	memset(data, 0xa0 + (u8)ee->offset, ee->len);
	return 0;
}

static void phy_answers_first(struct ktest *t)
{
	static const struct phy_driver ts_only = { .ts_info = fx_phy_ts_info };
	static const struct phy_driver module_only = {
		.module_info = fx_phy_module_info,
		.module_eeprom = fx_phy_module_eeprom,
	};
	static const struct {
		const char *what;
		const struct phy_driver *drv;
		bool attached;
		u32 timestamping;
		s32 phc;
		int module_rc;
	} rows[] = {
		{ "no PHY", nullptr, false,
		  SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE, -1, -EOPNOTSUPP },
		{ "PHY without a driver", nullptr, true,
		  SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE, -1, -EOPNOTSUPP },
		{ "PHY time stamping", &ts_only, true, SOF_TIMESTAMPING_TX_HARDWARE, 3, -EOPNOTSUPP },
		{ "PHY module", &module_only, true,
		  SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE, -1, 0 },
	};

	if (!fx_up(t))
		return;
	for (const auto &r : rows) {
		struct phy_device phy = { .drv = r.drv };

		fx_dev->phydev = r.attached ? &phy : nullptr;
		struct ethtool_ts_info ts = { .cmd = ETHTOOL_GET_TS_INFO };
		KTEST_EXPECT_MSG(t, fx_request(&ts) == 0, "%s: time stamping", r.what);
		KTEST_EXPECT_MSG(t, ts.so_timestamping == r.timestamping && ts.phc_index == r.phc,
				 "%s: time stamping %#x, clock %d", r.what, ts.so_timestamping,
				 ts.phc_index);

		struct ethtool_modinfo mi = { .cmd = ETHTOOL_GMODULEINFO };
		KTEST_EXPECT_MSG(t, fx_request(&mi) == r.module_rc, "%s: module info", r.what);
		static u8 buf[sizeof(struct ethtool_eeprom) + 16];
		struct ethtool_eeprom *ee = (struct ethtool_eeprom *)buf;
		*ee = { .cmd = ETHTOOL_GMODULEEEPROM, .offset = 4, .len = 8 };
		KTEST_EXPECT_MSG(t, fx_request(buf) == r.module_rc, "%s: module EEPROM", r.what);
		if (r.module_rc == 0) {
			KTEST_EXPECT_EQ(t, mi.type, 0x2u);
			KTEST_EXPECT_EQ(t, mi.eeprom_len, 16u);
			KTEST_EXPECT_EQ(t, buf[sizeof(*ee)], 0xa4);
			KTEST_EXPECT_EQ(t, buf[sizeof(*ee) + 7], 0xa4);
		}
	}
	fx_dev->phydev = nullptr;
	fx_down();
}

KTEST_SUITE(ethtool,
	    KTEST_CASE(unknown_commands),
	    KTEST_CASE(eeprom_chunks),
	    KTEST_CASE(feature_switches),
	    KTEST_CASE(sset_info_and_strings),
	    KTEST_CASE(indirection_default_and_perm_addr),
	    KTEST_CASE(phy_answers_first));
