// /sys/class/net: the class "net" with its namespace tagging, each device's attribute files and
// "statistics" directory, and the "queues" directory with one object per receive queue (rx-N:
// steering map and flow table) and per transmit queue (tx-N: timeouts, steering, rate limit and
// byte-queue limits).
//
// Reads run under dev_base_lock and only while the device is alive. Writes that change the
// device take RTNL with a try-lock and restart the system call when it is busy: unregistration
// removes these files while holding RTNL and waits for their writers to finish, so a writer
// that slept on RTNL would never wake. Steering maps and flow tables are swapped under their own
// spin locks and freed after a grace period because the receive path reads them under RCU.
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <norvo/netdevice.h>
#include <norvo/etherdevice.h>
#include <norvo/ethtool.h>
#include <norvo/ethtool_cmds.h>
#include <norvo/capability.h>
#include <norvo/cpumask.h>
#include <norvo/device.h>
#include <norvo/jiffies.h>
#include <norvo/kstrtox.h>
#include <norvo/nsproxy.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include <norvo/sysfs.h>
#include <norvo/net.h>

extern "C" {

// The # flag adds the 0x prefix, so flags of 4099 read as 0x1003; a zero prints as plain 0.
static const char fmt_hex[] = "%#x\n";
static const char fmt_dec[] = "%d\n";
static const char fmt_ulong[] = "%lu\n";
static const char fmt_u64[] = "%llu\n";

// Relies on the order of the registration states: those up to and including NETREG_REGISTERED
// count as alive, and the later ones, from the start of unregistration, do not.
static inline int dev_isalive(const struct net_device *dev)
{
	return dev->reg_state <= NETREG_REGISTERED;
}

// A writer that finds RTNL busy comes back through the system-call restart instead of waiting.
static ssize_t restart_syscall(void)
{
	// The flag sends the task through signal handling on its way back to user space, where this
	// error code makes the same call run again. Without it the raw code would reach the program as
	// an unknown error.
	set_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
	return -ERESTARTNOINTR;
}

// ---- generic show and store -----------------------------------------------------------------

static ssize_t netdev_show(const struct device *dev, struct device_attribute *, char *buf,
			   ssize_t (*format)(const struct net_device *, char *))
{
	struct net_device *ndev = to_net_dev((struct device *)dev);
	ssize_t ret = -EINVAL;

	// One hold of the lock covers both the state check and the formatting. A device that is no
	// longer alive leaves ret at -EINVAL.
	read_lock(&dev_base_lock);
	if (dev_isalive(ndev))
		ret = (*format)(ndev, buf);
	read_unlock(&dev_base_lock);
	return ret;
}

// Generates a formatter and a show method that runs it through netdev_show. The field name is
// pasted into both, and the DEVICE_ATTR macros look for exactly field_show, so the structure
// member, the method and the sysfs file share one name.
#define NETDEVICE_SHOW(field, format_string)                                          \
	static ssize_t format_##field(const struct net_device *dev, char *buf)        \
	{                                                                             \
		return sprintf(buf, format_string, dev->field);                       \
	}                                                                             \
	static ssize_t field##_show(struct device *dev, struct device_attribute *attr, \
				    char *buf)                                        \
	{                                                                             \
		return netdev_show(dev, attr, buf, format_##field);                   \
	}

#define NETDEVICE_SHOW_RO(field, format_string) \
	NETDEVICE_SHOW(field, format_string);   \
	static DEVICE_ATTR_RO(field)

// DEVICE_ATTR_RW also refers to field_store, which must therefore be defined above the line that
// uses this macro.
#define NETDEVICE_SHOW_RW(field, format_string) \
	NETDEVICE_SHOW(field, format_string);   \
	static DEVICE_ATTR_RW(field)

// Common path for numeric writes: check permission, parse, take RTNL, then call the setter. The
// setter runs with RTNL held and returns 0 or a negative error; 0 is turned into len, which tells
// the writer that the whole input was consumed.
static ssize_t netdev_store(struct device *dev, struct device_attribute *, const char *buf,
			    size_t len, int (*set)(struct net_device *, unsigned long))
{
	struct net_device *netdev = to_net_dev(dev);
	struct net *net = dev_net(netdev);
	unsigned long new_val;
	int ret = -EINVAL;

	// The capability is checked against the user namespace that owns the device's network
	// namespace, so an administrator of a container can change the container's own devices.
	if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;

	// Base 0 picks the radix from the prefix: "16", "0x10" and "020" all give 16. Parsing before
	// locking means that malformed input never touches RTNL.
	ret = kstrtoul(buf, 0, &new_val);
	if (ret)
		goto err;

	if (!rtnl_trylock())
		return restart_syscall();

	if (dev_isalive(netdev)) {
		ret = (*set)(netdev, new_val);
		if (ret == 0)
			ret = len;
	}
	rtnl_unlock();
err:
	return ret;
}

// ---- device attributes ----------------------------------------------------------------------

NETDEVICE_SHOW_RO(dev_id, fmt_hex);
NETDEVICE_SHOW_RO(dev_port, fmt_dec);
NETDEVICE_SHOW_RO(addr_assign_type, fmt_dec);
NETDEVICE_SHOW_RO(addr_len, fmt_dec);
NETDEVICE_SHOW_RO(ifindex, fmt_dec);
NETDEVICE_SHOW_RO(type, fmt_dec);
NETDEVICE_SHOW_RO(link_mode, fmt_dec);

static ssize_t iflink_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct net_device *ndev = to_net_dev(dev);

	return sprintf(buf, fmt_dec, dev_get_iflink(ndev));
}
static DEVICE_ATTR_RO(iflink);

// Written by hand because the show method filters out one value first, which the macro's show half
// cannot do. It still runs under netdev_show's lock and state check.
static ssize_t format_name_assign_type(const struct net_device *dev, char *buf)
{
	return sprintf(buf, fmt_dec, dev->name_assign_type);
}

static ssize_t name_assign_type_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct net_device *ndev = to_net_dev(dev);
	ssize_t ret = -EINVAL;

	// An unknown origin is not a value worth showing.
	if (ndev->name_assign_type != NET_NAME_UNKNOWN)
		ret = netdev_show(dev, attr, buf, format_name_assign_type);
	return ret;
}
static DEVICE_ATTR_RO(name_assign_type);

static ssize_t address_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct net_device *ndev = to_net_dev(dev);
	ssize_t ret = -EINVAL;

	read_lock(&dev_base_lock);
	// The format prints addr_len bytes in hex with colons between them, so a six-byte address
	// takes 17 characters plus the newline.
	if (dev_isalive(ndev))
		ret = sprintf(buf, "%*phC\n", ndev->addr_len, ndev->dev_addr);
	read_unlock(&dev_base_lock);
	return ret;
}
static DEVICE_ATTR_RO(address);

static ssize_t broadcast_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct net_device *ndev = to_net_dev(dev);

	if (dev_isalive(ndev))
		return sprintf(buf, "%*phC\n", ndev->addr_len, ndev->broadcast);
	return -EINVAL;
}
static DEVICE_ATTR_RO(broadcast);

// Runs under RTNL from netdev_store, so the device cannot be stopped between the check and the
// change. The cast to bool maps any nonzero input to true: writing 256 means carrier on, where a
// cut to eight bits would give 0.
static int change_carrier(struct net_device *dev, unsigned long new_carrier)
{
	if (!netif_running(dev))
		return -EINVAL;
	return dev_change_carrier(dev, (bool)new_carrier);
}

static ssize_t carrier_store(struct device *dev, struct device_attribute *attr, const char *buf,
			     size_t len)
{
	return netdev_store(dev, attr, buf, len, change_carrier);
}

static ssize_t carrier_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct net_device *netdev = to_net_dev(dev);

	// A stopped device yields an error and not 0, so a reader can tell "down" from "up without
	// carrier".
	if (netif_running(netdev))
		return sprintf(buf, fmt_dec, !!netif_carrier_ok(netdev));
	return -EINVAL;
}
static DEVICE_ATTR_RW(carrier);

static ssize_t speed_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct net_device *netdev = to_net_dev(dev);
	int ret = -EINVAL;

	// Although this is a read, it needs RTNL, because the settings query calls into the driver. A
	// stopped device and a failed query both give -EINVAL.
	if (!rtnl_trylock())
		return restart_syscall();

	if (netif_running(netdev)) {
		// The speed is printed with %d, so a driver that reports an unknown speed as all ones
		// shows -1.
		struct ethtool_cmd cmd;

		if (!__ethtool_get_settings(netdev, &cmd))
			ret = sprintf(buf, fmt_dec, ethtool_cmd_speed(&cmd));
	}
	rtnl_unlock();
	return ret;
}
static DEVICE_ATTR_RO(speed);

static ssize_t duplex_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct net_device *netdev = to_net_dev(dev);
	int ret = -EINVAL;

	if (!rtnl_trylock())
		return restart_syscall();

	if (netif_running(netdev)) {
		struct ethtool_cmd cmd;

		// A query that fails leaves ret at -EINVAL. A value that is neither half nor full is still
		// a successful read and shows "unknown".
		if (!__ethtool_get_settings(netdev, &cmd)) {
			const char *duplex;

			switch (cmd.duplex) {
			case DUPLEX_HALF:
				duplex = "half";
				break;
			case DUPLEX_FULL:
				duplex = "full";
				break;
			default:
				duplex = "unknown";
				break;
			}
			ret = sprintf(buf, "%s\n", duplex);
		}
	}
	rtnl_unlock();
	return ret;
}
static DEVICE_ATTR_RO(duplex);

static ssize_t dormant_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct net_device *netdev = to_net_dev(dev);

	if (netif_running(netdev))
		return sprintf(buf, fmt_dec, !!netif_dormant(netdev));
	return -EINVAL;
}
static DEVICE_ATTR_RO(dormant);

// Indexed directly by the device's operstate, so the order must match the IF_OPER_ constants. The
// unused entries have to stay: dropping "notpresent" would move "down" from index 2 to 1 and
// mislabel every later state.
static const char *const operstates[] = {
	"unknown",
	"notpresent", // currently unused
	"down",
	"lowerlayerdown",
	"testing", // currently unused
	"dormant",
	"up",
};

static ssize_t operstate_show(struct device *dev, struct device_attribute *, char *buf)
{
	const struct net_device *netdev = to_net_dev(dev);
	unsigned char operstate;

	read_lock(&dev_base_lock);
	operstate = netdev->operstate;
	// A stopped device reports "down" whatever state was stored last.
	if (!netif_running(netdev))
		operstate = IF_OPER_DOWN;
	read_unlock(&dev_base_lock);

	// Guards the table lookup against a state value beyond the names listed.
	if (operstate >= ARRAY_SIZE(operstates))
		return -EINVAL;
	return sprintf(buf, "%s\n", operstates[operstate]);
}
static DEVICE_ATTR_RO(operstate);

static ssize_t carrier_changes_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct net_device *netdev = to_net_dev(dev);

	// The counter is atomic, so it can be read without a lock.
	return sprintf(buf, fmt_dec, atomic_read(&netdev->carrier_changes));
}
static DEVICE_ATTR_RO(carrier_changes);

// The int cast matches the parameter of dev_set_mtu. RTNL, which that call needs, is already held
// by netdev_store.
static int change_mtu(struct net_device *dev, unsigned long new_mtu)
{
	return dev_set_mtu(dev, (int)new_mtu);
}

static ssize_t mtu_store(struct device *dev, struct device_attribute *attr, const char *buf,
			 size_t len)
{
	return netdev_store(dev, attr, buf, len, change_mtu);
}
NETDEVICE_SHOW_RW(mtu, fmt_dec);

// The number written stands for the whole flag word, not for bits to add, so a script that wants
// to set one flag has to read the current value and combine the two.
static int change_flags(struct net_device *dev, unsigned long new_flags)
{
	return dev_change_flags(dev, (unsigned int)new_flags);
}

static ssize_t flags_store(struct device *dev, struct device_attribute *attr, const char *buf,
			   size_t len)
{
	return netdev_store(dev, attr, buf, len, change_flags);
}
NETDEVICE_SHOW_RW(flags, fmt_hex);

static int change_tx_queue_len(struct net_device *dev, unsigned long new_len)
{
	dev->tx_queue_len = new_len;
	return 0;
}

static ssize_t tx_queue_len_store(struct device *dev, struct device_attribute *attr,
				  const char *buf, size_t len)
{
	// Stricter than netdev_store's own check: capable asks for the privilege in the initial user
	// namespace, so an administrator of a container's namespace alone is refused.
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	return netdev_store(dev, attr, buf, len, change_tx_queue_len);
}
NETDEVICE_SHOW_RW(tx_queue_len, fmt_ulong);

// Plain assignment without a range check; the 0 returned makes netdev_store report the full length
// as written.
static int change_gro_flush_timeout(struct net_device *dev, unsigned long val)
{
	dev->gro_flush_timeout = val;
	return 0;
}

static ssize_t gro_flush_timeout_store(struct device *dev, struct device_attribute *attr,
				       const char *buf, size_t len)
{
	// As for tx_queue_len, the privilege is required in the initial user namespace and not just in
	// the one that owns the device.
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	return netdev_store(dev, attr, buf, len, change_gro_flush_timeout);
}
NETDEVICE_SHOW_RW(gro_flush_timeout, fmt_ulong);

static ssize_t ifalias_store(struct device *dev, struct device_attribute *, const char *buf,
			     size_t len)
{
	struct net_device *netdev = to_net_dev(dev);
	struct net *net = dev_net(netdev);
	// count is what gets stored and len is what gets reported. For "wan\n" the alias has 3
	// characters but 4 are returned; returning 3 would make the writer send the newline again as a
	// second write. A lone newline gives count 0, which clears the alias.
	size_t count = len;
	ssize_t ret;

	if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;

	// Ignore the trailing newline that echo leaves.
	if (len > 0 && buf[len - 1] == '\n')
		--count;

	if (!rtnl_trylock())
		return restart_syscall();
	ret = dev_set_alias(netdev, buf, count);
	rtnl_unlock();

	return ret < 0 ? ret : (ssize_t)len;
}

static ssize_t ifalias_show(struct device *dev, struct device_attribute *, char *buf)
{
	const struct net_device *netdev = to_net_dev(dev);
	ssize_t ret = 0;

	// RTNL is also held by ifalias_store, so the string cannot be replaced or freed while it is
	// being printed.
	if (!rtnl_trylock())
		return restart_syscall();
	// A device without an alias gives an empty read, not an error.
	if (netdev->ifalias)
		ret = sprintf(buf, "%s\n", netdev->ifalias);
	rtnl_unlock();
	return ret;
}
static DEVICE_ATTR_RW(ifalias);

static int change_group(struct net_device *dev, unsigned long new_group)
{
	dev_set_group(dev, (int)new_group);
	return 0;
}

static ssize_t group_store(struct device *dev, struct device_attribute *attr, const char *buf,
			   size_t len)
{
	return netdev_store(dev, attr, buf, len, change_group);
}
// Only the show half of the macro is used, because the file is called netdev_group while the
// member is group. The attribute is therefore built by hand on the next line.
NETDEVICE_SHOW(group, fmt_dec);
static struct device_attribute dev_attr_netdev_group = __ATTR(netdev_group, 0644, group_show,
							      group_store);

static ssize_t phys_port_id_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct net_device *netdev = to_net_dev(dev);
	ssize_t ret = -EINVAL;

	if (!rtnl_trylock())
		return restart_syscall();

	if (dev_isalive(netdev)) {
		struct netdev_phys_item_id ppid;

		// An error from the query, for instance from a driver without such an identifier, is
		// passed on to the reader. On success ret is 0 and is replaced by the length of the text,
		// printed as hex without separators.
		ret = dev_get_phys_port_id(netdev, &ppid);
		if (!ret)
			ret = sprintf(buf, "%*phN\n", ppid.id_len, ppid.id);
	}
	rtnl_unlock();
	return ret;
}
static DEVICE_ATTR_RO(phys_port_id);

static ssize_t phys_port_name_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct net_device *netdev = to_net_dev(dev);
	ssize_t ret = -EINVAL;

	if (!rtnl_trylock())
		return restart_syscall();

	if (dev_isalive(netdev)) {
		// The name is written to a local buffer whose size is passed along, and only a return of 0
		// means that it holds a name to print.
		char name[IFNAMSIZ];

		ret = dev_get_phys_port_name(netdev, name, sizeof(name));
		if (!ret)
			ret = sprintf(buf, "%s\n", name);
	}
	rtnl_unlock();
	return ret;
}
static DEVICE_ATTR_RO(phys_port_name);

// No switch device support: a live device has no switch identifier to show.
static ssize_t phys_switch_id_show(struct device *dev, struct device_attribute *, char *)
{
	struct net_device *netdev = to_net_dev(dev);
	ssize_t ret = -EINVAL;

	if (!rtnl_trylock())
		return restart_syscall();
	if (dev_isalive(netdev))
		ret = -EOPNOTSUPP;
	rtnl_unlock();
	return ret;
}
static DEVICE_ATTR_RO(phys_switch_id);

// The list ends at the nullptr, so a new attribute has to go before it; defining one elsewhere
// does not create a file.
static struct attribute *net_class_attrs[] = {
	&dev_attr_netdev_group.attr,
	&dev_attr_type.attr,
	&dev_attr_dev_id.attr,
	&dev_attr_dev_port.attr,
	&dev_attr_iflink.attr,
	&dev_attr_ifindex.attr,
	&dev_attr_name_assign_type.attr,
	&dev_attr_addr_assign_type.attr,
	&dev_attr_addr_len.attr,
	&dev_attr_link_mode.attr,
	&dev_attr_address.attr,
	&dev_attr_broadcast.attr,
	&dev_attr_speed.attr,
	&dev_attr_duplex.attr,
	&dev_attr_dormant.attr,
	&dev_attr_operstate.attr,
	&dev_attr_carrier_changes.attr,
	&dev_attr_ifalias.attr,
	&dev_attr_carrier.attr,
	&dev_attr_mtu.attr,
	&dev_attr_flags.attr,
	&dev_attr_tx_queue_len.attr,
	&dev_attr_gro_flush_timeout.attr,
	&dev_attr_phys_port_id.attr,
	&dev_attr_phys_port_name.attr,
	&dev_attr_phys_switch_id.attr,
	nullptr,
};

// Without a group name the files land directly in the device's directory, whereas a named group
// gets a subdirectory.
static const struct attribute_group net_class_group = {
	.name = nullptr,
	.is_visible = nullptr,
	.attrs = net_class_attrs,
};

static const struct attribute_group *net_class_groups[] = {
	&net_class_group,
	nullptr,
};

// ---- statistics -----------------------------------------------------------------------------

static ssize_t netstat_show(const struct device *d, struct device_attribute *, char *buf,
			    unsigned long offset)
{
	struct net_device *dev = to_net_dev((struct device *)d);
	ssize_t ret = -EINVAL;

	WARN_ON(offset > sizeof(struct rtnl_link_stats64) || offset % sizeof(u64) != 0);

	read_lock(&dev_base_lock);
	if (dev_isalive(dev)) {
		// dev_get_stats gathers the counters for each read, so every file under "statistics" costs
		// a full collection and two files read in turn come from different moments.
		struct rtnl_link_stats64 temp;
		const struct rtnl_link_stats64 *stats = dev_get_stats(dev, &temp);

		// The byte offset picks one 64-bit counter out of the structure: offset 8 is the second
		// one. This works only for u64 members, which is why an offset that is not a multiple of
		// eight draws a warning.
		ret = sprintf(buf, fmt_u64, *(const u64 *)(((const u8 *)stats) + offset));
	}
	read_unlock(&dev_base_lock);
	return ret;
}

// The name serves as file name, method prefix and structure member, and offsetof fixes the
// position at compile time. A new counter needs an entry here as well as a line in netstat_attrs.
#define NETSTAT_ENTRY(name)                                                                 \
	static ssize_t name##_show(struct device *d, struct device_attribute *attr, char *buf) \
	{                                                                                   \
		return netstat_show(d, attr, buf, offsetof(struct rtnl_link_stats64, name));    \
	}                                                                                   \
	static DEVICE_ATTR_RO(name)

NETSTAT_ENTRY(rx_packets);
NETSTAT_ENTRY(tx_packets);
NETSTAT_ENTRY(rx_bytes);
NETSTAT_ENTRY(tx_bytes);
NETSTAT_ENTRY(rx_errors);
NETSTAT_ENTRY(tx_errors);
NETSTAT_ENTRY(rx_dropped);
NETSTAT_ENTRY(tx_dropped);
NETSTAT_ENTRY(multicast);
NETSTAT_ENTRY(collisions);
NETSTAT_ENTRY(rx_length_errors);
NETSTAT_ENTRY(rx_over_errors);
NETSTAT_ENTRY(rx_crc_errors);
NETSTAT_ENTRY(rx_frame_errors);
NETSTAT_ENTRY(rx_fifo_errors);
NETSTAT_ENTRY(rx_missed_errors);
NETSTAT_ENTRY(tx_aborted_errors);
NETSTAT_ENTRY(tx_carrier_errors);
NETSTAT_ENTRY(tx_fifo_errors);
NETSTAT_ENTRY(tx_heartbeat_errors);
NETSTAT_ENTRY(tx_window_errors);
NETSTAT_ENTRY(rx_compressed);
NETSTAT_ENTRY(tx_compressed);

static struct attribute *netstat_attrs[] = {
	&dev_attr_rx_packets.attr,
	&dev_attr_tx_packets.attr,
	&dev_attr_rx_bytes.attr,
	&dev_attr_tx_bytes.attr,
	&dev_attr_rx_errors.attr,
	&dev_attr_tx_errors.attr,
	&dev_attr_rx_dropped.attr,
	&dev_attr_tx_dropped.attr,
	&dev_attr_multicast.attr,
	&dev_attr_collisions.attr,
	&dev_attr_rx_length_errors.attr,
	&dev_attr_rx_over_errors.attr,
	&dev_attr_rx_crc_errors.attr,
	&dev_attr_rx_frame_errors.attr,
	&dev_attr_rx_fifo_errors.attr,
	&dev_attr_rx_missed_errors.attr,
	&dev_attr_tx_aborted_errors.attr,
	&dev_attr_tx_carrier_errors.attr,
	&dev_attr_tx_fifo_errors.attr,
	&dev_attr_tx_heartbeat_errors.attr,
	&dev_attr_tx_window_errors.attr,
	&dev_attr_rx_compressed.attr,
	&dev_attr_tx_compressed.attr,
	nullptr,
};

static const struct attribute_group netstat_group = {
	.name = "statistics",
	.is_visible = nullptr,
	.attrs = netstat_attrs,
};

// Deliberately without files: the mere presence of the "wireless" directory tells user space that
// the device is a wireless one. netdev_register_kobject adds the group only to such devices.
static struct attribute *wireless_attrs[] = {
	nullptr,
};

static const struct attribute_group wireless_group = {
	.name = "wireless",
	.is_visible = nullptr,
	.attrs = wireless_attrs,
};

// ---- receive queues -------------------------------------------------------------------------

struct rx_queue_attribute {
	// Must be embedded, not pointed to: sysfs hands back the address of this member, and
	// to_rx_queue_attr computes the enclosing structure from it.
	struct attribute attr;
	// Either handler may be nullptr; the dispatchers below then answer -EIO.
	ssize_t (*show)(struct netdev_rx_queue *queue, struct rx_queue_attribute *attr, char *buf);
	ssize_t (*store)(struct netdev_rx_queue *queue, struct rx_queue_attribute *attr,
			 const char *buf, size_t len);
};

static inline struct rx_queue_attribute *to_rx_queue_attr(struct attribute *attr)
{
	return container_of(attr, struct rx_queue_attribute, attr);
}

// The kobject is embedded in the queue, so the queue is found by pointer arithmetic. This holds
// only for kobjects of rx_queue_ktype.
static inline struct netdev_rx_queue *to_rx_queue(struct kobject *kobj)
{
	return container_of(kobj, struct netdev_rx_queue, kobj);
}

// The one read entry point for all files of a receive queue. It recovers the queue from the
// kobject and the handler from the attribute, then passes the call on.
static ssize_t rx_queue_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct rx_queue_attribute *attribute = to_rx_queue_attr(attr);
	struct netdev_rx_queue *queue = to_rx_queue(kobj);

	if (!attribute->show)
		return -EIO;
	return attribute->show(queue, attribute, buf);
}

static ssize_t rx_queue_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf,
				   size_t count)
{
	struct rx_queue_attribute *attribute = to_rx_queue_attr(attr);
	struct netdev_rx_queue *queue = to_rx_queue(kobj);

	if (!attribute->store)
		return -EIO;
	return attribute->store(queue, attribute, buf, count);
}

static const struct sysfs_ops rx_queue_sysfs_ops = {
	.show = rx_queue_attr_show,
	.store = rx_queue_attr_store,
};

static ssize_t show_rps_map(struct netdev_rx_queue *queue, struct rx_queue_attribute *, char *buf)
{
	struct rps_map *map;
	struct cpumask mask;
	int i, len;

	// The mask is on the stack and bits are only ever added below, so it must start out empty. A
	// queue without a map then prints as zeros.
	cpumask_clear(&mask);

	rcu_read_lock();
	map = rcu_dereference(queue->rps_map);
	if (map)
		for (i = 0; i < (int)map->len; i++)
			cpumask_set_cpu(map->cpus[i], &mask);

	// The list of CPU numbers is turned back into a bitmap: on a four-CPU machine a map holding 0
	// and 2 prints as 5.
	len = snprintf(buf, PAGE_SIZE, "%*pb\n", nr_cpu_ids, cpumask_bits(&mask));
	rcu_read_unlock();

	// snprintf returns the length it needed, not the length it wrote, so a result of a page or
	// more means that the text was cut and is reported as an error.
	return len < (int)PAGE_SIZE ? len : -EINVAL;
}

// Serialises writers only. Readers go through RCU and never take it.
static DEFINE_SPINLOCK(rps_map_lock);

// Builds the complete new map first and publishes it with a single pointer store, so the receive
// path sees either the old map or the new one, never a half-filled one.
static ssize_t store_rps_map(struct netdev_rx_queue *queue, struct rx_queue_attribute *,
			     const char *buf, size_t len)
{
	struct rps_map *old_map, *map;
	struct cpumask mask;
	int err, cpu, i;

	if (!capable(CAP_NET_ADMIN))
		return -EPERM;

	// The input is a hexadecimal mask: "3" selects CPUs 0 and 1. Bad text is rejected before
	// anything is allocated.
	err = bitmap_parse(buf, len, cpumask_bits(&mask), nr_cpumask_bits);
	if (err)
		return err;

	// Sized for every CPU requested, which is an upper bound because offline ones are dropped
	// below. The minimum of one cache line keeps a small map from sharing its line with unrelated
	// data.
	map = (struct rps_map *)kzalloc(max_t(unsigned int, RPS_MAP_SIZE(cpumask_weight(&mask)),
					      L1_CACHE_BYTES),
					GFP_KERNEL);
	if (!map)
		return -ENOMEM;

	i = 0;
	// Only CPUs online at this moment are kept, so reading the file back can differ from what was
	// written. Writing f with CPU 2 offline stores 0, 1 and 3, which reads as b.
	for_each_cpu_and(cpu, &mask, cpu_online_mask)
		map->cpus[i++] = cpu;

	if (i) {
		map->len = i;
	} else {
		// An empty selection is stored as no map at all, so writing 0 turns steering off for this
		// queue.
		kfree(map);
		map = nullptr;
	}

	spin_lock(&rps_map_lock);
	// The old pointer is fetched and replaced under one hold of the lock. Otherwise two writers
	// could both fetch the same old map and free it twice.
	old_map = rcu_dereference_protected(queue->rps_map, lockdep_is_held(&rps_map_lock));
	// Orders the writes that filled the map before the store of the pointer, so a reader that sees
	// the new pointer also sees its contents.
	rcu_assign_pointer(queue->rps_map, map);
	spin_unlock(&rps_map_lock);

	// rps_needed counts the maps that switch receive steering on.
	if (map)
		WRITE_ONCE(rps_needed, READ_ONCE(rps_needed) + 1);
	if (old_map) {
		// Receive code may still be using the old map, so the memory is given back only after a
		// grace period.
		kfree_rcu(old_map, rcu);
		WRITE_ONCE(rps_needed, READ_ONCE(rps_needed) - 1);
	}
	if (map || old_map)
		netif_rx_queue_only_update();
	return len;
}

static ssize_t show_rps_dev_flow_table_cnt(struct netdev_rx_queue *queue,
					   struct rx_queue_attribute *, char *buf)
{
	struct rps_dev_flow_table *flow_table;
	unsigned long val = 0;

	rcu_read_lock();
	// The table keeps its size as a mask, one less than the number of entries. No table reads as
	// 0, the same value that removes it when written.
	flow_table = rcu_dereference(queue->rps_flow_table);
	if (flow_table)
		val = (unsigned long)flow_table->mask + 1;
	rcu_read_unlock();

	return sprintf(buf, "%lu\n", val);
}

// Runs after the grace period. The table was allocated with vmalloc, so it is returned with vfree
// and not kfree.
static void rps_dev_flow_table_release(struct rcu_head *rcu)
{
	struct rps_dev_flow_table *table = container_of(rcu, struct rps_dev_flow_table, rcu);

	vfree(table);
}

static DEFINE_SPINLOCK(rps_dev_flow_lock);

static ssize_t store_rps_dev_flow_table_cnt(struct netdev_rx_queue *queue,
					    struct rx_queue_attribute *, const char *buf,
					    size_t len)
{
	unsigned long mask, count;
	struct rps_dev_flow_table *table, *old_table;
	int rc;

	if (!capable(CAP_NET_ADMIN))
		return -EPERM;

	rc = kstrtoul(buf, 0, &count);
	if (rc < 0)
		return rc;

	if (count) {
		// Subtracting one first leaves exact powers of two alone: 8 becomes mask 7 and stays
		// there. For 1000 the mask starts at 999, the loop turns it into 1015 and then 1023, and
		// the table gets 1024 entries.
		mask = count - 1;
		// Round the size up to the next power of two.
		while ((mask | (mask >> 1)) != mask)
			mask |= (mask >> 1);
		// The table's byte size must fit an unsigned long on this 32-bit machine.
		if (mask > (unsigned long)(~0UL - RPS_DEV_FLOW_TABLE_SIZE(1)) / sizeof(struct rps_dev_flow))
			return -EINVAL;
		if (mask > 0x1FFFFFFDUL)
			return -EINVAL;
		table = (struct rps_dev_flow_table *)vmalloc(RPS_DEV_FLOW_TABLE_SIZE(mask + 1));
		if (!table)
			return -ENOMEM;

		table->mask = mask;
		// count is reused as the index, since the requested number is no longer needed. vmalloc
		// does not clear memory, so each entry, including the one at mask, must be marked as
		// having no CPU before the table is published.
		for (count = 0; count <= mask; count++)
			table->flows[count].cpu = RPS_NO_CPU;
	} else {
		// Writing 0 publishes no table and drops the existing one.
		table = nullptr;
	}

	// The same swap as in store_rps_map, under a lock of its own, so changing the map and changing
	// the flow table do not hold each other up.
	spin_lock(&rps_dev_flow_lock);
	old_table = rcu_dereference_protected(queue->rps_flow_table,
					      lockdep_is_held(&rps_dev_flow_lock));
	rcu_assign_pointer(queue->rps_flow_table, table);
	spin_unlock(&rps_dev_flow_lock);

	if (old_table)
		call_rcu(&old_table->rcu, rps_dev_flow_table_release);
	return len;
}

static struct rx_queue_attribute rps_cpus_attribute = {
	.attr = { .name = "rps_cpus", .mode = 0644 },
	.show = show_rps_map,
	.store = store_rps_map,
};

static struct rx_queue_attribute rps_dev_flow_table_cnt_attribute = {
	.attr = { .name = "rps_flow_cnt", .mode = 0644 },
	.show = show_rps_dev_flow_table_cnt,
	.store = store_rps_dev_flow_table_cnt,
};

// Created together with the kobject by rx_queue_ktype, and so already present when the add event
// is sent.
static struct attribute *rx_queue_default_attrs[] = {
	&rps_cpus_attribute.attr,
	&rps_dev_flow_table_cnt_attribute.attr,
	nullptr,
};

// Runs when the last reference to the queue's kobject is dropped, which may be later than the
// removal of its directory if someone still holds one.
static void rx_queue_release(struct kobject *kobj)
{
	struct netdev_rx_queue *queue = to_rx_queue(kobj);
	struct rps_map *map;
	struct rps_dev_flow_table *flow_table;

	// The constant 1 states that no lock is needed: with the last reference gone, no writer can
	// reach the pointer through sysfs.
	map = rcu_dereference_protected(queue->rps_map, 1);
	if (map) {
		// The queue slot in the device's array outlives this kobject, so the pointer is cleared to
		// keep a later use of the slot from finding freed memory.
		RCU_INIT_POINTER(queue->rps_map, nullptr);
		kfree_rcu(map, rcu);
	}

	flow_table = rcu_dereference_protected(queue->rps_flow_table, 1);
	if (flow_table) {
		RCU_INIT_POINTER(queue->rps_flow_table, nullptr);
		call_rcu(&flow_table->rcu, rps_dev_flow_table_release);
	}

	// Clearing lets the embedded kobject be initialised again if the queue count shrinks and later
	// grows; otherwise it would still look initialised.
	memset(kobj, 0, sizeof(*kobj));
	// Comes last because it may drop the final reference to the device, and the queue must not be
	// touched afterwards.
	dev_put(queue->dev);
}

// A queue's directory lives in its device's namespace.
static const void *queue_namespace(struct net_device *ndev)
{
	struct device *dev = &ndev->dev;

	// Devices registered here have net_class as their class, so the call ends in net_namespace. A
	// device without a class, or with a class that has no namespace type, gives nullptr, meaning
	// untagged.
	if (dev->class_ && dev->class_->ns_type)
		return dev->class_->namespace_(dev);
	return nullptr;
}

static const void *rx_queue_namespace(struct kobject *kobj)
{
	return queue_namespace(to_rx_queue(kobj)->dev);
}

static struct kobj_type rx_queue_ktype = {
	.release = rx_queue_release,
	.sysfs_ops = &rx_queue_sysfs_ops,
	.default_attrs = rx_queue_default_attrs,
	.child_ns_type = nullptr,
	.namespace_ = rx_queue_namespace,
};

static int rx_queue_add_kobject(struct net_device *dev, int index)
{
	struct netdev_rx_queue *queue = dev->_rx + index;
	struct kobject *kobj = &queue->kobj;
	int error = 0;

	// Must be set before the kobject is added: with no parent given, the kset becomes the parent,
	// which places rx-N under "queues".
	kobj->kset = dev->queues_kset;
	error = kobject_init_and_add(kobj, &rx_queue_ktype, nullptr, "rx-%u", index);
	if (error)
		goto exit;

	// An optional extra group supplied by the driver. net_rx_queue_update_kobjects tests the same
	// pointer on removal, so it must not change while queues exist.
	if (dev->sysfs_rx_queue_group) {
		error = sysfs_create_group(kobj, dev->sysfs_rx_queue_group);
		if (error)
			goto exit;
	}

	// Sent after all files exist, so a program that reacts to the event finds them in place.
	kobject_uevent(kobj, KOBJ_ADD);
	// Balanced by the dev_put in rx_queue_release, so the device stays around as long as the
	// queue's kobject does.
	dev_hold(queue->dev);
	return error;
exit:
	kobject_put(kobj);
	return error;
}

// Grows or shrinks the set of rx-N directories. From 2 to 4 the first loop adds 2 and 3 and the
// second does nothing; from 4 to 2 the first does nothing and the second removes 3, then 2.
int net_rx_queue_update_kobjects(struct net_device *dev, int old_num, int new_num)
{
	int i;
	int error = 0;

	for (i = old_num; i < new_num; i++) {
		error = rx_queue_add_kobject(dev, i);
		if (error) {
			// Turns the removal loop into a rollback. If growing from 2 to 4 fails at index 3, i
			// stays at 3, so only queue 2 is removed and the caller is back at 2 queues with an
			// error.
			new_num = old_num;
			break;
		}
	}

	while (--i >= new_num) {
		if (dev->sysfs_rx_queue_group)
			sysfs_remove_group(&dev->_rx[i].kobj, dev->sysfs_rx_queue_group);
		kobject_put(&dev->_rx[i].kobj);
	}
	return error;
}

// ---- transmit queues ------------------------------------------------------------------------

struct netdev_queue_attribute {
	// Embedded for the same reason as in rx_queue_attribute: the outer structure is computed from
	// this member's address.
	struct attribute attr;
	ssize_t (*show)(struct netdev_queue *queue, struct netdev_queue_attribute *attr, char *buf);
	ssize_t (*store)(struct netdev_queue *queue, struct netdev_queue_attribute *attr,
			 const char *buf, size_t len);
};

static inline struct netdev_queue_attribute *to_netdev_queue_attr(struct attribute *attr)
{
	return container_of(attr, struct netdev_queue_attribute, attr);
}

static inline struct netdev_queue *to_netdev_queue(struct kobject *kobj)
{
	return container_of(kobj, struct netdev_queue, kobj);
}

// Transmit counterpart of rx_queue_attr_show: finds the queue and the handler by container_of,
// with -EIO for a file that has no show handler.
static ssize_t netdev_queue_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct netdev_queue_attribute *attribute = to_netdev_queue_attr(attr);
	struct netdev_queue *queue = to_netdev_queue(kobj);

	if (!attribute->show)
		return -EIO;
	return attribute->show(queue, attribute, buf);
}

static ssize_t netdev_queue_attr_store(struct kobject *kobj, struct attribute *attr,
				       const char *buf, size_t count)
{
	struct netdev_queue_attribute *attribute = to_netdev_queue_attr(attr);
	struct netdev_queue *queue = to_netdev_queue(kobj);

	if (!attribute->store)
		return -EIO;
	return attribute->store(queue, attribute, buf, count);
}

static const struct sysfs_ops netdev_queue_sysfs_ops = {
	.show = netdev_queue_attr_show,
	.store = netdev_queue_attr_store,
};

static ssize_t show_trans_timeout(struct netdev_queue *queue, struct netdev_queue_attribute *,
				  char *buf)
{
	unsigned long trans_timeout;

	spin_lock_irq(&queue->_xmit_lock);
	trans_timeout = queue->trans_timeout;
	spin_unlock_irq(&queue->_xmit_lock);

	return sprintf(buf, "%lu", trans_timeout);
}

static unsigned int get_netdev_queue_index(struct netdev_queue *queue)
{
	struct net_device *dev = queue->dev;
	unsigned int i;

	// Pointer subtraction gives the position in the device's array. As i is unsigned, a pointer
	// below the array would wrap to a huge number and trip the same check as one beyond the end.
	i = queue - dev->_tx;
	BUG_ON(i >= dev->num_tx_queues);
	return i;
}

static ssize_t show_tx_maxrate(struct netdev_queue *queue, struct netdev_queue_attribute *,
			       char *buf)
{
	return sprintf(buf, "%lu\n", queue->tx_maxrate);
}

static ssize_t set_tx_maxrate(struct netdev_queue *queue, struct netdev_queue_attribute *,
			      const char *buf, size_t len)
{
	struct net_device *dev = queue->dev;
	int err, index = get_netdev_queue_index(queue);
	u32 rate = 0;

	err = kstrtou32(buf, 10, &rate);
	if (err < 0)
		return err;

	if (!rtnl_trylock())
		return restart_syscall();

	// The answer for drivers that do not offer the operation; it is overwritten when they do.
	err = -EOPNOTSUPP;
	if (dev->netdev_ops->ndo_set_tx_maxrate)
		err = dev->netdev_ops->ndo_set_tx_maxrate(dev, index, rate);

	rtnl_unlock();
	if (!err) {
		// Recorded only once the driver has accepted the rate, so show_tx_maxrate never reports a
		// refused value.
		queue->tx_maxrate = rate;
		return len;
	}
	return err;
}

static struct netdev_queue_attribute queue_trans_timeout = {
	.attr = { .name = "tx_timeout", .mode = 0444 },
	.show = show_trans_timeout,
	.store = nullptr,
};

static struct netdev_queue_attribute queue_tx_maxrate = {
	.attr = { .name = "tx_maxrate", .mode = 0644 },
	.show = show_tx_maxrate,
	.store = set_tx_maxrate,
};

// Byte-queue limits.
static ssize_t bql_show(char *buf, unsigned int value)
{
	return sprintf(buf, "%u\n", value);
}

static ssize_t bql_set(const char *buf, const size_t count, unsigned int *pvalue)
{
	unsigned int value;
	int err;

	// Both spellings are compared because strcmp is exact and echo adds a newline; the numeric
	// parser accepts one trailing newline by itself.
	if (!strcmp(buf, "max") || !strcmp(buf, "max\n")) {
		value = DQL_MAX_LIMIT;
	} else {
		err = kstrtouint(buf, 10, &value);
		if (err < 0)
			return err;
		// Keeps numbers within the same ceiling that "max" selects. The target is written only
		// after every check, so rejected input leaves the old limit in place.
		if (value > DQL_MAX_LIMIT)
			return -EINVAL;
	}

	*pvalue = value;
	return count;
}

static ssize_t bql_show_hold_time(struct netdev_queue *queue, struct netdev_queue_attribute *,
				  char *buf)
{
	struct dql *dql = &queue->dql;

	return sprintf(buf, "%u\n", jiffies_to_msecs(dql->slack_hold_time));
}

static ssize_t bql_set_hold_time(struct netdev_queue *queue, struct netdev_queue_attribute *,
				 const char *buf, size_t len)
{
	struct dql *dql = &queue->dql;
	unsigned int value;
	int err;

	err = kstrtouint(buf, 10, &value);
	if (err < 0)
		return err;

	// Kept in jiffies but read and written in milliseconds, so values are rounded up to whole
	// ticks. At 100 ticks per second, writing 15 stores 2 jiffies and reads back as 20.
	dql->slack_hold_time = msecs_to_jiffies(value);
	return len;
}

static struct netdev_queue_attribute bql_hold_time_attribute = {
	.attr = { .name = "hold_time", .mode = 0644 },
	.show = bql_show_hold_time,
	.store = bql_set_hold_time,
};

static ssize_t bql_show_inflight(struct netdev_queue *queue, struct netdev_queue_attribute *,
				 char *buf)
{
	struct dql *dql = &queue->dql;

	// Both counters run freely and may wrap; the unsigned difference stays right. With num_queued
	// at 5 after a wrap and num_completed at 4294967290, the result is 11.
	return sprintf(buf, "%u\n", dql->num_queued - dql->num_completed);
}

static struct netdev_queue_attribute bql_inflight_attribute = {
	.attr = { .name = "inflight", .mode = 0444 },
	.show = bql_show_inflight,
	.store = nullptr,
};

// Makes the show and store methods and the attribute for one limit. NAME becomes the file name and
// FIELD the member of dql; they are separate because the two differ for limit_max and limit_min.
#define BQL_ATTR(NAME, FIELD)                                                                 \
	static ssize_t bql_show_##NAME(struct netdev_queue *queue,                            \
				       struct netdev_queue_attribute *, char *buf)            \
	{                                                                                     \
		return bql_show(buf, queue->dql.FIELD);                                       \
	}                                                                                     \
                                                                                              \
	static ssize_t bql_set_##NAME(struct netdev_queue *queue,                             \
				      struct netdev_queue_attribute *, const char *buf,       \
				      size_t len)                                             \
	{                                                                                     \
		return bql_set(buf, len, &queue->dql.FIELD);                                  \
	}                                                                                     \
                                                                                              \
	static struct netdev_queue_attribute bql_##NAME##_attribute = {                       \
		.attr = { .name = #NAME, .mode = 0644 },                                      \
		.show = bql_show_##NAME,                                                      \
		.store = bql_set_##NAME,                                                      \
	}

BQL_ATTR(limit, limit);
BQL_ATTR(limit_max, max_limit);
BQL_ATTR(limit_min, min_limit);

static struct attribute *dql_attrs[] = {
	&bql_limit_attribute.attr,
	&bql_limit_max_attribute.attr,
	&bql_limit_min_attribute.attr,
	&bql_hold_time_attribute.attr,
	&bql_inflight_attribute.attr,
	nullptr,
};

// Not part of the default attributes: netdev_queue_add_kobject adds this group explicitly, and
// netdev_queue_update_kobjects has to remove it.
static const struct attribute_group dql_group = {
	.name = "byte_queue_limits",
	.is_visible = nullptr,
	.attrs = dql_attrs,
};

// The maps are kept per CPU, each listing its queues, so the answer for one queue is found by
// searching all of them. If CPU 0 lists queues 0 and 1 and CPU 2 lists queue 1, queue 1 shows mask
// 5.
static ssize_t show_xps_map(struct netdev_queue *queue, struct netdev_queue_attribute *,
			    char *buf)
{
	struct net_device *dev = queue->dev;
	struct xps_dev_maps *dev_maps;
	struct cpumask mask;
	unsigned long index;
	int i, len;

	cpumask_clear(&mask);

	index = get_netdev_queue_index(queue);

	rcu_read_lock();
	dev_maps = rcu_dereference(dev->xps_maps);
	if (dev_maps) {
		// Walks possible CPUs and not just online ones, so an entry for a CPU that is currently
		// offline is shown too.
		for_each_possible_cpu(i) {
			struct xps_map *map = rcu_dereference(dev_maps->cpu_map[i]);

			if (map) {
				int j;

				for (j = 0; j < (int)map->len; j++) {
					if (map->queues[j] == index) {
						cpumask_set_cpu(i, &mask);
						// One match is enough to mark this CPU, so the rest of its list is
						// skipped.
						break;
					}
				}
			}
		}
	}
	rcu_read_unlock();

	len = snprintf(buf, PAGE_SIZE, "%*pb\n", nr_cpu_ids, cpumask_bits(&mask));
	return len < (int)PAGE_SIZE ? len : -EINVAL;
}

static ssize_t store_xps_map(struct netdev_queue *queue, struct netdev_queue_attribute *,
			     const char *buf, size_t len)
{
	struct net_device *dev = queue->dev;
	unsigned long index;
	struct cpumask mask;
	int err;

	if (!capable(CAP_NET_ADMIN))
		return -EPERM;

	index = get_netdev_queue_index(queue);

	err = bitmap_parse(buf, len, cpumask_bits(&mask), nr_cpumask_bits);
	if (err)
		return err;

	// Unlike the receive map, nothing is built here: netif_set_xps_queue updates the per-CPU maps
	// of the device.
	err = netif_set_xps_queue(dev, &mask, index);
	// The shortened conditional, a GNU extension, yields err when it is nonzero and the full
	// length otherwise.
	return err ? : (ssize_t)len;
}

static struct netdev_queue_attribute xps_cpus_attribute = {
	.attr = { .name = "xps_cpus", .mode = 0644 },
	.show = show_xps_map,
	.store = store_xps_map,
};

static struct attribute *netdev_queue_default_attrs[] = {
	&queue_trans_timeout.attr,
	&xps_cpus_attribute.attr,
	&queue_tx_maxrate.attr,
	nullptr,
};

// Simpler than the receive side because the steering maps hang off the device and not the queue.
// The kobject is cleared for reuse, and the device reference goes last.
static void netdev_queue_release(struct kobject *kobj)
{
	struct netdev_queue *queue = to_netdev_queue(kobj);

	memset(kobj, 0, sizeof(*kobj));
	dev_put(queue->dev);
}

static const void *netdev_queue_namespace(struct kobject *kobj)
{
	return queue_namespace(to_netdev_queue(kobj)->dev);
}

static struct kobj_type netdev_queue_ktype = {
	.release = netdev_queue_release,
	.sysfs_ops = &netdev_queue_sysfs_ops,
	.default_attrs = netdev_queue_default_attrs,
	.child_ns_type = nullptr,
	.namespace_ = netdev_queue_namespace,
};

static int netdev_queue_add_kobject(struct net_device *dev, int index)
{
	struct netdev_queue *queue = dev->_tx + index;
	struct kobject *kobj = &queue->kobj;
	int error = 0;

	kobj->kset = dev->queues_kset;
	error = kobject_init_and_add(kobj, &netdev_queue_ktype, nullptr, "tx-%u", index);
	if (error)
		goto exit;

	// Added before the event is announced, so listeners find "byte_queue_limits" already there.
	error = sysfs_create_group(kobj, &dql_group);
	if (error)
		goto exit;

	kobject_uevent(kobj, KOBJ_ADD);
	dev_hold(queue->dev);
	return 0;
exit:
	kobject_put(kobj);
	return error;
}

// Same scheme as net_rx_queue_update_kobjects: the second loop handles both shrinking and the
// rollback of a failed growth, from the highest index down.
int netdev_queue_update_kobjects(struct net_device *dev, int old_num, int new_num)
{
	int i;
	int error = 0;

	for (i = old_num; i < new_num; i++) {
		error = netdev_queue_add_kobject(dev, i);
		if (error) {
			new_num = old_num;
			break;
		}
	}

	while (--i >= new_num) {
		struct netdev_queue *queue = dev->_tx + i;

		// The group was added by hand, so it is removed by hand before the reference is dropped.
		sysfs_remove_group(&queue->kobj, &dql_group);
		kobject_put(&queue->kobj);
	}
	return error;
}

static int register_queue_kobjects(struct net_device *dev)
{
	int error = 0, txq = 0, rxq = 0, real_rx = 0, real_tx = 0;

	// Creates the "queues" directory under the device. It must exist before any queue is added,
	// since each queue takes it as its kset.
	dev->queues_kset = kset_create_and_add("queues", nullptr, &dev->dev.kobj);
	if (!dev->queues_kset)
		return -ENOMEM;
	real_rx = dev->real_num_rx_queues;
	real_tx = dev->real_num_tx_queues;

	error = net_rx_queue_update_kobjects(dev, 0, real_rx);
	if (error)
		goto error;
	// rxq and txq record how many directories really exist. They are raised only after a full
	// success, because a failed update has already undone its own part.
	rxq = real_rx;

	error = netdev_queue_update_kobjects(dev, 0, real_tx);
	if (error)
		goto error;
	txq = real_tx;
	return 0;

error:
	// If four receive queues were made and the transmit side failed, txq is 0 and this call does
	// nothing, while the next one removes receive queues 3 down to 0.
	netdev_queue_update_kobjects(dev, txq, 0);
	net_rx_queue_update_kobjects(dev, rxq, 0);
	kset_unregister(dev->queues_kset);
	return error;
}

static void remove_queue_kobjects(struct net_device *dev)
{
	// Uses the current queue counts, so these must match the number of directories; code that
	// changes a count has to call the update functions as well.
	int real_rx = dev->real_num_rx_queues;
	int real_tx = dev->real_num_tx_queues;

	net_rx_queue_update_kobjects(dev, real_rx, 0);
	netdev_queue_update_kobjects(dev, real_tx, 0);
	// Goes after the queues, which live inside this directory.
	kset_unregister(dev->queues_kset);
}

// ---- the class ------------------------------------------------------------------------------

static bool net_current_may_mount(void)
{
	struct net *net = current->nsproxy->net_ns;

	// Mounting needs administrator rights in the user namespace that owns the caller's network
	// namespace, not in the initial one.
	return ns_capable(net->user_ns, CAP_SYS_ADMIN);
}

static void *net_grab_current_ns(void)
{
	struct net *ns = current->nsproxy->net_ns;

	if (ns)
		atomic_inc(&ns->passive);
	return ns;
}

static const void *net_initial_ns(void)
{
	return &init_net;
}

static const void *net_netlink_ns(struct sock *sk)
{
	return sock_net(sk);
}

const struct kobj_ns_type_operations net_ns_type_operations = {
	.type = KOBJ_NS_TYPE_NET,
	.current_may_mount = net_current_may_mount,
	.grab_current_ns = net_grab_current_ns,
	.netlink_ns = net_netlink_ns,
	.initial_ns = net_initial_ns,
	.drop_ns = net_drop_ns,
};

static int netdev_uevent(struct device *d, struct kobj_uevent_env *env)
{
	struct net_device *dev = to_net_dev(d);
	int retval;

	// A nonzero result means that the variable could not be added, for example because the event
	// buffer is full; the event is then given up with that error.
	retval = add_uevent_var(env, "INTERFACE=%s", dev->name);
	if (retval)
		goto exit;
	// Tools that rename devices find them by index, which a rename keeps.
	retval = add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
exit:
	return retval;
}

// Called when the last reference to the device's driver-model object is gone.
static void netdev_release(struct device *d)
{
	struct net_device *dev = to_net_dev(d);

	// Catches a final reference dropped before unregistration has run its course, when other code
	// could still be using the device.
	BUG_ON(dev->reg_state != NETREG_RELEASED);

	kfree(dev->ifalias);
	// Frees the memory that also contains d, so nothing may use either pointer after this.
	netdev_freemem(dev);
}

static const void *net_namespace(struct device *d)
{
	struct net_device *dev = to_net_dev(d);

	return dev_net(dev);
}

// ns_type and namespace_ work together: they tag each device with its network namespace, so that a
// sysfs mount shows only the devices of its own. dev_groups gives every device the common
// attribute files without listing them per device.
static struct class_ net_class = {
	.name = "net",
	.owner = nullptr,
	.class_attrs = nullptr,
	.dev_groups = net_class_groups,
	.dev_kobj = nullptr,
	.dev_uevent = netdev_uevent,
	.devnode = nullptr,
	.class_release = nullptr,
	.dev_release = netdev_release,
	.suspend = nullptr,
	.resume = nullptr,
	.ns_type = &net_ns_type_operations,
	.namespace_ = net_namespace,
};

void netdev_unregister_kobject(struct net_device *ndev)
{
	struct device *dev = &(ndev->dev);

	// This reference is not dropped here, so the object is still valid after device_del and the
	// rest of the unregistration can go on using it until it puts the reference.
	kobject_get(&dev->kobj);
	// The queue directories sit below the device's own, so they are removed first.
	remove_queue_kobjects(ndev);
	device_del(dev);
}

int netdev_register_kobject(struct net_device *ndev)
{
	struct device *dev = &(ndev->dev);
	const struct attribute_group **groups = ndev->sysfs_groups;
	int error = 0;

	device_initialize(dev);
	dev->class_ = &net_class;
	// dev->groups and the local groups point into the same array; the slots filled in below are
	// therefore seen by device_add, which must come after them.
	dev->platform_data = ndev;
	dev->groups = groups;

	// The name is passed as an argument and not as the format, so a percent sign in it is printed
	// literally.
	dev_set_name(dev, "%s", ndev->name);

	// Leave room for the statistics and wireless groups after a driver's own.
	if (*groups)
		groups++;

	*groups++ = &netstat_group;
	// Either kind of wireless support is enough to get the marker directory. The array must still
	// end with a nullptr after the last group added.
	if (ndev->ieee80211_ptr || ndev->wireless_handlers)
		*groups++ = &wireless_group;

	error = device_add(dev);
	if (error)
		return error;

	error = register_queue_kobjects(ndev);
	if (error) {
		// Undoes device_add, so a failure in the queues leaves no half-populated device directory
		// behind.
		device_del(dev);
		return error;
	}
	return error;
}

int netdev_class_create_file_ns(struct class_attribute *class_attr, const void *ns)
{
	// Creates a file in the class directory itself and not in a device's; ns selects the namespace
	// in which it appears. Removal must pass the same ns.
	return class_create_file_ns(&net_class, class_attr, ns);
}

void netdev_class_remove_file_ns(struct class_attribute *class_attr, const void *ns)
{
	class_remove_file_ns(&net_class, class_attr, ns);
}

int netdev_kobject_init(void)
{
	// The namespace type goes first because net_class refers to it and its directories depend on
	// it.
	kobj_ns_type_register(&net_ns_type_operations);
	return class_register(&net_class);
}

} // extern "C"
