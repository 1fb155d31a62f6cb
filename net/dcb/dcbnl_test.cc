// Data-center bridging over routing netlink, driven as user space drives it: requests on a
// routing socket to a test device whose driver table records what it is told. Covers the
// dispatch checks and privilege, the older dialect's commands, the IEEE set/get/delete with its
// notification, both full descriptions, and the system application table with its events.
#include <norvo/ktest.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/file.h>
#include <norvo/notifier.h>
#include <norvo/err.h>
#include <net/dcbnl.h>
#include "../core/dev_fixture.h"
#include "../core/rtnl_fixture.h"

namespace {

// ---- the test driver ------------------------------------------------------------------------

struct tc_cfg {
	// The order of these fields matters: d_settc and dcbnl_cee_description fill the struct by
	// position, so { 0, 2, 50, 0x02 } means group 2 with 50 percent.
	u8 prio, pgid, pct, up_map;
};

// The one record behind the driver callbacks, which ignore their device argument. A test presets
// fields here to shape what the driver answers and reads them afterwards to see what reached it.
// The setters that can fail return before they store, so an untouched field proves that nothing
// got through.
struct drv_state {
	u8 state;
	int setstate_calls;
	// The first index is 0 for transmit and 1 for receive, as the tx and rx wrappers pass it to
	// d_settc and d_gettc.
	struct tc_cfg tc[2][8];		// [rx][class]
	u8 bw[2][8];			// [rx][group]
	u8 pfc[8];
	u8 pfcstate;
	int numtcs_fail;		// getnumtcs answers this for the flow-control classes
	int setnumtcs_fail;		// setnumtcs answers this for the flow-control classes
	// Indexed by the attribute id itself, not by its distance from the first id, so the array has
	// to reach past the highest id that is set. featcfg_set works the same way.
	u8 numtcs_set[4];
	u8 bcnrp[8];
	u32 bcncfg[32];
	u8 dcbx;
	u8 featcfg_set[5];
	int featfail;			// feature id whose setfeatcfg fails, 0 for none
	int featgetfail;		// feature id whose getfeatcfg fails, 0 for none
	struct ieee_ets ets;
	struct ieee_pfc ieee_pfc;
	int setets_calls, setpfc_calls;
	// Read by both d_peer_getappinfo, which announces the count, and d_peer_getapptable, which
	// writes that many entries. Set it before the request and leave it alone until the reply, so
	// that the two agree.
	u16 peer_count;
};

// Shared by all devices with these callbacks. dcb_dev zeroes it, so a second device obtained that
// way in one test would wipe what the first had recorded.
drv_state drv;

u8 d_getstate(struct net_device *) { return drv.state; }
// The return value 0 is what the reply to a set carries as its state attribute, not the state
// itself. The call counter tells a refused set from one that stored the value already there.
u8 d_setstate(struct net_device *, u8 s)
{
	drv.state = s;
	drv.setstate_calls++;
	return 0;
}
// Writes six bytes and no more. dcbnl_cee_commands expects a 32-byte attribute whose tail is zero,
// so those zeros have to come from the caller's buffer.
void d_getpermhwaddr(struct net_device *, u8 *addr)
{
	static const u8 mac[6] = { 2, 0, 0, 0xdc, 0xb0, 1 };
	memcpy(addr, mac, 6);
}
void d_settc(int rx, int tc, u8 prio, u8 pgid, u8 pct, u8 up_map)
{
	drv.tc[rx][tc] = { prio, pgid, pct, up_map };
}
void d_gettc(int rx, int tc, u8 *prio, u8 *pgid, u8 *pct, u8 *up_map)
{
	// Class 7 is left alone: the caller's presets show through.
	if (tc == 7)
		return;
	*prio = drv.tc[rx][tc].prio;
	*pgid = drv.tc[rx][tc].pgid;
	*pct = drv.tc[rx][tc].pct;
	*up_map = drv.tc[rx][tc].up_map;
}
void d_setpgtccfgtx(struct net_device *, int tc, u8 a, u8 b, u8 c, u8 d) { d_settc(0, tc, a, b, c, d); }
void d_setpgtccfgrx(struct net_device *, int tc, u8 a, u8 b, u8 c, u8 d) { d_settc(1, tc, a, b, c, d); }
void d_getpgtccfgtx(struct net_device *, int tc, u8 *a, u8 *b, u8 *c, u8 *d) { d_gettc(0, tc, a, b, c, d); }
void d_getpgtccfgrx(struct net_device *, int tc, u8 *a, u8 *b, u8 *c, u8 *d) { d_gettc(1, tc, a, b, c, d); }
void d_setpgbwgcfgtx(struct net_device *, int g, u8 v) { drv.bw[0][g] = v; }
void d_setpgbwgcfgrx(struct net_device *, int g, u8 v) { drv.bw[1][g] = v; }
void d_getpgbwgcfgtx(struct net_device *, int g, u8 *v) { *v = drv.bw[0][g]; }
void d_getpgbwgcfgrx(struct net_device *, int g, u8 *v) { *v = drv.bw[1][g]; }
void d_setpfccfg(struct net_device *, int p, u8 v) { drv.pfc[p] = v; }
void d_getpfccfg(struct net_device *, int p, u8 *v) { *v = drv.pfc[p]; }
// A value other than 0 or 1, so that the DCB_CMD_SET_ALL row in dcbnl_cee_commands can show that
// the driver's own return value ends up in the reply.
u8 d_setall(struct net_device *) { return 3; }
// Every capability but congestion notification answers.
u8 d_getcap(struct net_device *, int id, u8 *v)
{
	*v = (u8)(id * 10);
	// A nonzero return means failure here. The value has been written by then, so when the
	// capability is absent from the reply, it is this return code that kept it out.
	return id == DCB_CAP_ATTR_BCN;
}
int d_getnumtcs(struct net_device *, int id, u8 *v)
{
	*v = 8;
	// Just one of the two counts can be made to fail, so a request for all of them meets a success
	// and a failure in the same pass.
	return id == DCB_NUMTCS_ATTR_PFC ? drv.numtcs_fail : 0;
}
int d_setnumtcs(struct net_device *, int id, u8 v)
{
	// Returns before the store, so after a failure numtcs_set keeps its earlier value for this
	// class while the other class may already have been changed.
	if (id == DCB_NUMTCS_ATTR_PFC && drv.setnumtcs_fail)
		return drv.setnumtcs_fail;
	drv.numtcs_set[id] = v;
	return 0;
}
u8 d_getpfcstate(struct net_device *) { return drv.pfcstate; }
void d_setpfcstate(struct net_device *, u8 v) { drv.pfcstate = v; }
void d_getbcncfg(struct net_device *, int a, u32 *v) { *v = drv.bcncfg[a]; }
void d_setbcncfg(struct net_device *, int a, u32 v) { drv.bcncfg[a] = v; }
void d_getbcnrp(struct net_device *, int p, u8 *v) { *v = drv.bcnrp[p]; }
void d_setbcnrp(struct net_device *, int p, u8 v) { drv.bcnrp[p] = v; }
// The answer encodes the id that was asked, so a reply shows which feature was read:
// DCB_FEATCFG_ATTR_APP gives 0x14 in dcbnl_cee_description. The failure code 5 is positive, unlike
// a kernel error, and the value is written even then.
u8 d_getfeatcfg(struct net_device *, int id, u8 *v)
{
	*v = (u8)(0x10 + id);
	return id == drv.featgetfail ? 5 : 0;
}
u8 d_setfeatcfg(struct net_device *, int id, u8 v)
{
	// Positive again and different from the getter's 5. The 7 has to turn up unchanged in the
	// reply to DCB_CMD_SFEATCFG.
	if (id == drv.featfail)
		return 7;
	drv.featcfg_set[id] = v;
	return 0;
}
u8 d_getdcbx(struct net_device *) { return drv.dcbx; }
u8 d_setdcbx(struct net_device *, u8 v)
{
	drv.dcbx = v;
	return 0;
}
int d_ieee_getets(struct net_device *, struct ieee_ets *e)
{
	*e = drv.ets;
	return 0;
}
// Copies the whole record, so that a test can compare it byte for byte once the request has been
// handled, and counts the call, so that a malformed request can be shown not to have come this
// far.
int d_ieee_setets(struct net_device *, struct ieee_ets *e)
{
	drv.ets = *e;
	drv.setets_calls++;
	return 0;
}
int d_ieee_getpfc(struct net_device *, struct ieee_pfc *p)
{
	*p = drv.ieee_pfc;
	return 0;
}
int d_ieee_setpfc(struct net_device *, struct ieee_pfc *p)
{
	drv.ieee_pfc = *p;
	drv.setpfc_calls++;
	return 0;
}
// The peer's getters fail: nothing of them may appear.
int d_ieee_peer_getets(struct net_device *, struct ieee_ets *) { return -EIO; }
int d_peer_getappinfo(struct net_device *, struct dcb_peer_app_info *info, u16 *count)
{
	*info = { 1, 0 };
	*count = drv.peer_count;
	return 0;
}
// The caller must provide room for peer_count entries. Entry i has selector 0, priority i + 1 and
// protocol 0x8900 + i, so with a count of 2 the second entry is { 0, 2, 0x8901 }, which
// dcbnl_cee_description looks for.
int d_peer_getapptable(struct net_device *, struct dcb_app *table)
{
	for (int i = 0; i < drv.peer_count; i++)
		table[i] = { 0, (u8)(i + 1), (u16)(0x8900 + i) };
	return 0;
}
// Sets two fields and leaves the others as the caller prepared them.
int d_cee_peer_getpg(struct net_device *, struct cee_pg *pg)
{
	pg->willing = 1;
	pg->pg_bw[3] = 40;
	return 0;
}
int d_cee_peer_getpfc(struct net_device *, struct cee_pfc *pfc)
{
	pfc->pfc_en = 0x81;
	return 0;
}

// What is left out counts as much as what is there. Without a maximum-rate getter the IEEE
// description must lack that attribute, and without application callbacks the older dialect's
// application commands fall back on the system table. The peer ETS getter is present but fails,
// which covers the other way for a record to be absent.
const struct dcbnl_rtnl_ops full_ops = {
	.ieee_getets = d_ieee_getets,
	.ieee_setets = d_ieee_setets,
	.ieee_getpfc = d_ieee_getpfc,
	.ieee_setpfc = d_ieee_setpfc,
	.ieee_peer_getets = d_ieee_peer_getets,
	.getstate = d_getstate,
	.setstate = d_setstate,
	.getpermhwaddr = d_getpermhwaddr,
	.setpgtccfgtx = d_setpgtccfgtx,
	.setpgbwgcfgtx = d_setpgbwgcfgtx,
	.setpgtccfgrx = d_setpgtccfgrx,
	.setpgbwgcfgrx = d_setpgbwgcfgrx,
	.getpgtccfgtx = d_getpgtccfgtx,
	.getpgbwgcfgtx = d_getpgbwgcfgtx,
	.getpgtccfgrx = d_getpgtccfgrx,
	.getpgbwgcfgrx = d_getpgbwgcfgrx,
	.setpfccfg = d_setpfccfg,
	.getpfccfg = d_getpfccfg,
	.setall = d_setall,
	.getcap = d_getcap,
	.getnumtcs = d_getnumtcs,
	.setnumtcs = d_setnumtcs,
	.getpfcstate = d_getpfcstate,
	.setpfcstate = d_setpfcstate,
	.getbcncfg = d_getbcncfg,
	.setbcncfg = d_setbcncfg,
	.getbcnrp = d_getbcnrp,
	.setbcnrp = d_setbcnrp,
	.getfeatcfg = d_getfeatcfg,
	.setfeatcfg = d_setfeatcfg,
	.getdcbx = d_getdcbx,
	.setdcbx = d_setdcbx,
	.peer_getappinfo = d_peer_getappinfo,
	.peer_getapptable = d_peer_getapptable,
	.cee_peer_getpg = d_cee_peer_getpg,
	.cee_peer_getpfc = d_cee_peer_getpfc,
};

// A driver that offers next to nothing.
const struct dcbnl_rtnl_ops bare_ops = {
	.getstate = d_getstate,
};

// ---- requests ---------------------------------------------------------------------------------

struct dreq {
	// Aligned because the message header and the attributes are written in place through casts.
	// dreq_put does not check for room, so a test has to keep its whole request within this size.
	u8 buf[1024] __aligned(4);
	int len;
};

// Starts a request with both headers and no attributes. nlmsg_len is not set here but by dnl_do at
// the moment of sending, so attributes can go on being added. The default sequence number 7 is the
// one dcbnl_privilege expects back in its replies.
void dreq_start(struct dreq *r, int type, u8 cmd, u32 seq = 7)
{
	// Clearing the whole buffer also zeroes the padding between attributes, which dreq_put skips
	// without writing.
	memset(r, 0, sizeof(*r));
	struct nlmsghdr *nlh = (struct nlmsghdr *)r->buf;
	nlh->nlmsg_type = type;
	nlh->nlmsg_flags = NLM_F_REQUEST;
	nlh->nlmsg_seq = seq;
	struct dcbmsg *d = (struct dcbmsg *)nlmsg_data(nlh);
	d->cmd = cmd;
	r->len = NLMSG_HDRLEN + sizeof(struct dcbmsg);
}

// Appends one attribute and returns the offset of its header, which dreq_end needs to close a
// nest. An offset is used because it is relative to the buffer, like len.
int dreq_put(struct dreq *r, int type, const void *data, int n)
{
	int at = r->len;
	struct nlattr *a = (struct nlattr *)(r->buf + at);

	a->nla_type = type;
	// The attribute's own length leaves out the padding, while the request grows by the aligned
	// size. One byte of data gives a length of 5 and moves the end of the request by 8.
	a->nla_len = NLA_HDRLEN + n;
	if (n)
		memcpy(a + 1, data, n);
	r->len += NLA_ALIGN(NLA_HDRLEN + n);
	return at;
}

void dreq_u8(struct dreq *r, int type, u8 v) { dreq_put(r, type, &v, 1); }
void dreq_flag(struct dreq *r, int type) { dreq_put(r, type, nullptr, 0); }
void dreq_ifname(struct dreq *r, struct net_device *dev)
{
	// The terminating zero is sent as part of the name.
	dreq_put(r, DCB_ATTR_IFNAME, dev->name, strlen(dev->name) + 1);
}

// A command for the device: the request started, the device named.
void dreq_dev(struct dreq *r, int type, u8 cmd, struct net_device *dev)
{
	dreq_start(r, type, cmd);
	dreq_ifname(r, dev);
}

// Opens a nest as an attribute with an empty payload. Everything put after it belongs to it once
// dreq_end rewrites its length to reach the current end of the request, so inner nests must be
// closed before anything is added to the outer one. A nest holding a single byte attribute ends up
// 12 long: its own header of 4 and the padded attribute of 8. One closed at once keeps a length of
// 4.
int dreq_nest(struct dreq *r, int type) { return dreq_put(r, type, nullptr, 0); }
void dreq_end(struct dreq *r, int at)
{
	((struct nlattr *)(r->buf + at))->nla_len = r->len - at;
}

// A routing socket with a file, so that its opener's capabilities count; opened (and later
// used) under `cred` when given.
struct dnl {
	struct socket *sock;
	// Owns the socket once it exists: dnl_close drops the file and does not release the socket
	// separately.
	struct file *file;
	// Borrowed, with no reference taken. The credentials must outlive the last dnl_do on this
	// socket, which is why dcbnl_privilege closes the user's socket before it puts them.
	const struct cred *cred;
};

// The override spans both the creation of the socket and that of its file, because the file
// records the credentials of whoever opens it. There is no return between the override and the
// revert, so the test thread gets its own credentials back on failure too. `groups` is a bit mask
// of multicast groups to join.
bool dnl_open(struct ktest *t, struct dnl *s, const struct cred *cred = nullptr, u32 groups = 0)
{
	const struct cred *old = cred ? override_creds(cred) : nullptr;

	s->cred = cred;
	s->file = nullptr;
	s->sock = rt_open(t, groups);
	if (s->sock) {
		s->file = sock_alloc_file(s->sock, 0, nullptr);
		if (IS_ERR(s->file)) {
			sock_release(s->sock);
			s->sock = nullptr;
		}
	}
	if (old)
		revert_creds(old);
	KTEST_EXPECT(t, s->sock != nullptr);
	return s->sock != nullptr;
}

// Clearing the pointer makes a second call harmless. The flush is needed because a kernel thread's
// last fput is deferred: without it the socket could still be open when the test goes on to
// unregister its device or drop the credentials.
void dnl_close(struct dnl *s)
{
	if (s->sock) {
		fput(s->file);
		flush_delayed_fput();
		s->sock = nullptr;
	}
}

// Sends the request; the answer is an error (negative) or a reply left in rdbuf (0).
int dnl_do(struct dnl *s, struct dreq *r)
{
	// The sender's credentials are switched as well as the opener's, so that a weak socket is weak
	// on both counts and the test thread's own privilege cannot leak into the check.
	const struct cred *old = s->cred ? override_creds(s->cred) : nullptr;

	((struct nlmsghdr *)r->buf)->nlmsg_len = r->len;
	// The length was stamped just before this call and nothing else in the request changes. A test
	// may therefore send the same request twice, or append to it after a refusal and send it
	// again.
	int sent = rt_send(s->sock, r->buf, r->len);
	if (old)
		revert_creds(old);
	if (sent < 0)
		return sent;
	if (rt_read(s->sock) <= 0)
		return -EAGAIN;	// no answer at all: never what the handler gives

	const struct nlmsghdr *nlh = (const struct nlmsghdr *)rdbuf;

	// The requests do not ask for an acknowledgement, so a success arrives as the reply itself and
	// an error message normally carries a negative code.
	if (nlh->nlmsg_type == NLMSG_ERROR)
		return ((const struct nlmsgerr *)nlmsg_data(nlh))->error;
	return 0;
}

// Points into rdbuf, which the next rt_read overwrites. Attributes taken from one reply must be
// checked before another request is sent or another socket is read.
const struct nlmsghdr *reply() { return (const struct nlmsghdr *)rdbuf; }
const struct dcbmsg *reply_dcb() { return (const struct dcbmsg *)nlmsg_data(reply()); }

// Finds the attribute number nth, counting from 0, among those of the given type. The count goes
// down on a matching type alone, thanks to the order of the && operands: with nth 1 the first
// match lowers it to 0 and the second is returned. The result is nullptr when there are too few.
const struct nlattr *find_in(const void *head, int len, int type, int nth = 0)
{
	const struct nlattr *a;
	int rem;

	nla_for_each_attr(a, (const struct nlattr *)head, len, rem) {
		if (nla_type(a) == type && nth-- == 0)
			return a;
	}
	return nullptr;
}

// Attributes start after the netlink header and the aligned dcbmsg, and both are taken off the
// length so that the walk ends with the message.
const struct nlattr *reply_attr(int type, const struct nlmsghdr *nlh = nullptr)
{
	if (!nlh)
		nlh = reply();
	return find_in((const u8 *)nlmsg_data(nlh) + NLMSG_ALIGN(sizeof(struct dcbmsg)),
		       nlh->nlmsg_len - NLMSG_HDRLEN - NLMSG_ALIGN(sizeof(struct dcbmsg)), type);
}

// Accepts a null nest, so lookups can be chained through several levels and checked once at the
// end. The nla_get and nla_data helpers give no such leeway, hence the null checks in front of
// them.
const struct nlattr *nested(const struct nlattr *nest, int type, int nth = 0)
{
	return nest ? find_in(nla_data(nest), nla_len(nest), type, nth) : nullptr;
}

// Each step searches again from the start of the nest, which is fine for these short lists. A null
// nest counts as 0.
int count_in(const struct nlattr *nest, int type)
{
	int n = 0;

	while (nested(nest, type, n))
		n++;
	return n;
}

// A test device with the given driver table (none: nullptr).
struct net_device *dcb_dev(struct ktest *t, const struct dcbnl_rtnl_ops *ops)
{
	struct net_device *dev = tdev_register(t, "dcbt%d");

	if (dev)
		dev->dcbnl_ops = ops;
	// Done on every call, so presets in drv belong after dcb_dev; anything stored there earlier is
	// lost. A null device is passed on for the caller to assert.
	memset(&drv, 0, sizeof(drv));
	return dev;
}

// A copy of the current credentials that lacks CAP_NET_ADMIN in its effective set and is otherwise
// unchanged, so a refusal can be put down to that capability. The caller owns the reference and
// drops it with put_cred.
struct cred *weak_cred()
{
	struct cred *weak = prepare_creds();

	if (weak)
		cap_lower(weak->cap_effective, CAP_NET_ADMIN);
	return weak;
}

// ---- dispatch ---------------------------------------------------------------------------------

void dcbnl_dispatch_errors(struct ktest *t)
{
	struct net_device *dev = dcb_dev(t, &full_ops);
	// Registered directly and not through dcb_dev, so no driver table is attached to it.
	struct net_device *plain = tdev_register(t, "dcbp%d");
	struct dnl s;

	KTEST_ASSERT(t, dev && plain && dnl_open(t, &s));
	enum { NAME_DEV, NAME_PLAIN, NAME_NONE, NAME_MISSING };
	// Each row reaches a different check. Command 0 is answered with -EOPNOTSUPP while numbers
	// past the known commands give -EINVAL, and a device without a driver table is told apart from
	// a device that does not exist.
	static const struct {
		const char *what;
		int type, cmd, name, want;
	} cases[] = {
		{ "command 0", RTM_GETDCB, 0, NAME_DEV, -EOPNOTSUPP },
		{ "command 28", RTM_GETDCB, 28, NAME_DEV, -EINVAL },
		{ "command 255", RTM_GETDCB, 255, NAME_DEV, -EINVAL },
		{ "no device name", RTM_GETDCB, DCB_CMD_GSTATE, NAME_NONE, -EINVAL },
		{ "unknown device", RTM_GETDCB, DCB_CMD_GSTATE, NAME_MISSING, -ENODEV },
		{ "device without operations", RTM_GETDCB, DCB_CMD_GSTATE, NAME_PLAIN, -EOPNOTSUPP },
		{ "plain get", RTM_GETDCB, DCB_CMD_GSTATE, NAME_DEV, 0 },
	};

	drv.state = 1;
	for (const auto &c : cases) {
		struct dreq r;

		// A NAME_NONE row goes out exactly as started here, with no attribute at all.
		dreq_start(&r, c.type, c.cmd);
		if (c.name == NAME_DEV)
			dreq_ifname(&r, dev);
		else if (c.name == NAME_PLAIN)
			dreq_ifname(&r, plain);
		else if (c.name == NAME_MISSING)
			dreq_put(&r, DCB_ATTR_IFNAME, "nosuchdcb0", 11);
		int res = dnl_do(&s, &r);
		KTEST_EXPECT_MSG(t, res == c.want, "%s: %d, wanted %d", c.what, res, c.want);
	}

	// A message too short for its header; a name longer than a device name can be.
	struct dreq r;
	dreq_start(&r, RTM_GETDCB, DCB_CMD_GSTATE);
	// Cuts the message inside the dcbmsg that follows the netlink header.
	r.len = NLMSG_HDRLEN + 2;
	KTEST_EXPECT_EQ(t, dnl_do(&s, &r), -EINVAL);
	dreq_start(&r, RTM_GETDCB, DCB_CMD_GSTATE);
	// Twenty characters and the terminating zero make 21 bytes, more than the 16 of IFNAMSIZ.
	dreq_put(&r, DCB_ATTR_IFNAME, "a-name-of-twenty-one", 21);
	KTEST_EXPECT_EQ(t, dnl_do(&s, &r), -EINVAL);

	dnl_close(&s);
	tdev_unregister(plain);
	tdev_unregister(dev);
}

// Who may run what: a get is open to all in either message; a command that changes state needs
// RTM_SETDCB and the capability, so a set smuggled in a GET message is refused even from an
// administrator, and the driver never hears of it.
void dcbnl_privilege(struct ktest *t)
{
	struct net_device *dev = dcb_dev(t, &full_ops);
	struct cred *weak = weak_cred();
	struct dnl admin, user;

	KTEST_ASSERT(t, dev && weak);
	KTEST_ASSERT(t, dnl_open(t, &admin) && dnl_open(t, &user, weak));
	// Both sockets go through both message types. A refused row leaves reply_type at 0, which is
	// not looked at because the reply checks run for successes alone.
	static const struct {
		bool admin;
		int type, cmd, want, reply_type;
	} cases[] = {
		{ false, RTM_GETDCB, DCB_CMD_GSTATE, 0, RTM_GETDCB },
		{ false, RTM_SETDCB, DCB_CMD_GSTATE, -EPERM, 0 },
		{ false, RTM_SETDCB, DCB_CMD_SSTATE, -EPERM, 0 },
		{ false, RTM_GETDCB, DCB_CMD_SSTATE, -EPERM, 0 },
		{ true, RTM_GETDCB, DCB_CMD_SSTATE, -EPERM, 0 },
		{ true, RTM_SETDCB, DCB_CMD_GSTATE, 0, RTM_GETDCB },
		{ true, RTM_SETDCB, DCB_CMD_SSTATE, 0, RTM_SETDCB },
	};

	for (const auto &c : cases) {
		struct dreq r;

		// The driver holds 5 and the request offers 9, so the value found afterwards shows whether
		// the request got through. It is reset for each row, since an accepted set leaves 9
		// behind.
		drv.state = 5;
		drv.setstate_calls = 0;
		dreq_dev(&r, c.type, c.cmd, dev);
		// Sent with the gets as well, where it must have no effect.
		dreq_u8(&r, DCB_ATTR_STATE, 9);
		int res = dnl_do(c.admin ? &admin : &user, &r);
		bool is_set = c.cmd == DCB_CMD_SSTATE;

		KTEST_EXPECT_MSG(t, res == c.want, "%s type %d cmd %d: %d, wanted %d",
				 c.admin ? "admin" : "user", c.type, c.cmd, res, c.want);
		KTEST_EXPECT_EQ(t, drv.setstate_calls, (is_set && res == 0) ? 1 : 0);
		KTEST_EXPECT_EQ(t, drv.state, (is_set && res == 0) ? 9 : 5);
		if (res == 0) {
			// The reply type follows the command and not the request: an administrator's
			// DCB_CMD_GSTATE inside RTM_SETDCB is still answered as RTM_GETDCB.
			KTEST_EXPECT_EQ(t, reply()->nlmsg_type, c.reply_type);
			KTEST_EXPECT_EQ(t, reply()->nlmsg_seq, 7u);
			KTEST_EXPECT_EQ(t, reply_dcb()->cmd, c.cmd);
			KTEST_EXPECT_EQ(t, reply_dcb()->dcb_family, 0);
			const struct nlattr *a = reply_attr(DCB_ATTR_STATE);
			// For a get this is the driver's state, 5. For a set it is the return value of
			// d_setstate, 0.
			KTEST_EXPECT(t, a && nla_get_u8(a) == (is_set ? 0 : 5));
		}
	}
	dnl_close(&user);
	dnl_close(&admin);
	put_cred(weak);
	tdev_unregister(dev);
}

// ---- the older dialect -------------------------------------------------------------------------

// Priority groups written for one class and one bandwidth group, read back for all; parameters
// a request leaves out and values a driver leaves alone are 255.
void dcbnl_priority_groups(struct ktest *t)
{
	struct net_device *dev = dcb_dev(t, &full_ops);
	struct dnl s;
	struct dreq r;

	KTEST_ASSERT(t, dev && dnl_open(t, &s));
	// The values differ by direction, group 3 and 70 percent for transmit against group 4 and 71
	// for receive, so a request that lands on the wrong side is noticed.
	for (int rx = 0; rx < 2; rx++) {
		dreq_dev(&r, RTM_SETDCB, rx ? DCB_CMD_PGRX_SCFG : DCB_CMD_PGTX_SCFG, dev);
		int pg = dreq_nest(&r, DCB_ATTR_PG_CFG);
		int tc = dreq_nest(&r, DCB_PG_ATTR_TC_2);
		// Strict priority and the mapping are left out on purpose. They must reach the driver as
		// 255 and not as 0, which would be a real setting.
		dreq_u8(&r, DCB_TC_ATTR_PARAM_PGID, (u8)(3 + rx));
		dreq_u8(&r, DCB_TC_ATTR_PARAM_BW_PCT, 60);
		dreq_end(&r, tc);
		dreq_u8(&r, DCB_PG_ATTR_BW_ID_5, (u8)(70 + rx));
		dreq_end(&r, pg);
		KTEST_EXPECT_EQ(t, dnl_do(&s, &r), 0);
		KTEST_EXPECT_EQ(t, reply()->nlmsg_type, RTM_SETDCB);
		const struct nlattr *a = reply_attr(DCB_ATTR_PG_CFG);
		// The answer to a set is a single status byte under the attribute that was a nest in the
		// request.
		KTEST_EXPECT(t, a && nla_len(a) == 1 && nla_get_u8(a) == 0);
		KTEST_EXPECT_EQ(t, drv.tc[rx][2].pgid, 3 + rx);
		KTEST_EXPECT_EQ(t, drv.tc[rx][2].pct, 60);
		KTEST_EXPECT_EQ(t, drv.tc[rx][2].prio, DCB_ATTR_VALUE_UNDEFINED);
		KTEST_EXPECT_EQ(t, drv.tc[rx][2].up_map, DCB_ATTR_VALUE_UNDEFINED);
		KTEST_EXPECT_EQ(t, drv.bw[rx][5], 70 + rx);
	}

	// Read the receive side: every class with every parameter, and group 5 alone.
	dreq_dev(&r, RTM_GETDCB, DCB_CMD_PGRX_GCFG, dev);
	int pg = dreq_nest(&r, DCB_ATTR_PG_CFG);
	int all = dreq_nest(&r, DCB_PG_ATTR_TC_ALL);
	dreq_flag(&r, DCB_TC_ATTR_PARAM_ALL);
	dreq_end(&r, all);
	dreq_u8(&r, DCB_PG_ATTR_BW_ID_5, 0);	// the value of a question is ignored
	dreq_end(&r, pg);
	KTEST_ASSERT(t, dnl_do(&s, &r) == 0);
	const struct nlattr *cfg = reply_attr(DCB_ATTR_PG_CFG);
	KTEST_ASSERT(t, cfg);
	for (int i = 0; i < 8; i++) {
		const struct nlattr *tc = nested(cfg, DCB_PG_ATTR_TC_0 + i);
		const struct nlattr *pgid = nested(tc, DCB_TC_ATTR_PARAM_PGID);
		const struct nlattr *prio = nested(tc, DCB_TC_ATTR_PARAM_STRICT_PRIO);
		// Class 2 has the 3 + 1 written in the receive round. Class 7 shows the preset because
		// d_gettc does not touch it, and the others still hold the zero from dcb_dev.
		u8 want_pgid = i == 2 ? 4 : i == 7 ? DCB_ATTR_VALUE_UNDEFINED : 0;

		KTEST_EXPECT_MSG(t, tc && count_in(tc, DCB_TC_ATTR_PARAM_UP_MAPPING) == 1 &&
					    count_in(tc, DCB_TC_ATTR_PARAM_BW_PCT) == 1,
				 "class %d: parameters missing", i);
		KTEST_EXPECT_MSG(t, pgid && nla_get_u8(pgid) == want_pgid, "class %d: group %d", i,
				 pgid ? nla_get_u8(pgid) : -1);
		if (i == 7)
			KTEST_EXPECT(t, prio && nla_get_u8(prio) == DCB_ATTR_VALUE_UNDEFINED);
	}
	const struct nlattr *bw = nested(cfg, DCB_PG_ATTR_BW_ID_5);
	KTEST_EXPECT(t, bw && nla_get_u8(bw) == 71);
	// Group 4 was not asked for, so it must not appear although the driver could answer.
	KTEST_EXPECT(t, !nested(cfg, DCB_PG_ATTR_BW_ID_4));

	// Only what was asked: class 2's group on the transmit side.
	dreq_dev(&r, RTM_GETDCB, DCB_CMD_PGTX_GCFG, dev);
	pg = dreq_nest(&r, DCB_ATTR_PG_CFG);
	int tc = dreq_nest(&r, DCB_PG_ATTR_TC_2);
	dreq_u8(&r, DCB_TC_ATTR_PARAM_PGID, 0);
	dreq_end(&r, tc);
	dreq_end(&r, pg);
	KTEST_ASSERT(t, dnl_do(&s, &r) == 0);
	cfg = reply_attr(DCB_ATTR_PG_CFG);
	KTEST_EXPECT_EQ(t, count_in(cfg, DCB_PG_ATTR_TC_2), 1);
	KTEST_EXPECT(t, !nested(cfg, DCB_PG_ATTR_TC_1));
	const struct nlattr *tc2 = nested(cfg, DCB_PG_ATTR_TC_2);
	// The transmit side still holds 3, so the receive round did not overwrite it.
	KTEST_EXPECT(t, nested(tc2, DCB_TC_ATTR_PARAM_PGID) &&
				nla_get_u8(nested(tc2, DCB_TC_ATTR_PARAM_PGID)) == 3);
	KTEST_EXPECT(t, !nested(tc2, DCB_TC_ATTR_PARAM_BW_PCT));

	// Without the nest the request is refused; a driver without the setters cannot take it.
	dreq_dev(&r, RTM_SETDCB, DCB_CMD_PGTX_SCFG, dev);
	KTEST_EXPECT_EQ(t, dnl_do(&s, &r), -EINVAL);
	dev->dcbnl_ops = &bare_ops;
	// The nest is added to the request that was just refused, which makes it complete. The error
	// therefore changes from -EINVAL for the absent nest to -EOPNOTSUPP for the absent setter.
	pg = dreq_nest(&r, DCB_ATTR_PG_CFG);
	dreq_end(&r, pg);
	KTEST_EXPECT_EQ(t, dnl_do(&s, &r), -EOPNOTSUPP);
	dnl_close(&s);
	tdev_unregister(dev);
}

// The small commands of the older dialect: a table of request and expected reply.
void dcbnl_cee_commands(struct ktest *t)
{
	struct net_device *dev = dcb_dev(t, &full_ops);
	struct dnl s;
	struct dreq r;

	KTEST_ASSERT(t, dev && dnl_open(t, &s));

	// Flow control per priority: set 1 and 6, read all.
	dreq_dev(&r, RTM_SETDCB, DCB_CMD_PFC_SCFG, dev);
	int n = dreq_nest(&r, DCB_ATTR_PFC_CFG);
	dreq_u8(&r, DCB_PFC_UP_ATTR_1, 1);
	dreq_u8(&r, DCB_PFC_UP_ATTR_6, 3);
	dreq_end(&r, n);
	KTEST_EXPECT_EQ(t, dnl_do(&s, &r), 0);
	// Priority 0 was not named in the request and has to keep its value.
	KTEST_EXPECT(t, drv.pfc[1] == 1 && drv.pfc[6] == 3 && drv.pfc[0] == 0);
	dreq_dev(&r, RTM_GETDCB, DCB_CMD_PFC_GCFG, dev);
	n = dreq_nest(&r, DCB_ATTR_PFC_CFG);
	dreq_flag(&r, DCB_PFC_UP_ATTR_ALL);
	dreq_end(&r, n);
	KTEST_ASSERT(t, dnl_do(&s, &r) == 0);
	const struct nlattr *pfc = reply_attr(DCB_ATTR_PFC_CFG);
	for (int i = 0; i < 8; i++) {
		const struct nlattr *a = nested(pfc, DCB_PFC_UP_ATTR_0 + i);
		KTEST_EXPECT_MSG(t, a && nla_get_u8(a) == drv.pfc[i], "priority %d", i);
	}

	// Capabilities: all asked, the one whose getter fails is left out.
	dreq_dev(&r, RTM_GETDCB, DCB_CMD_GCAP, dev);
	n = dreq_nest(&r, DCB_ATTR_CAP);
	dreq_flag(&r, DCB_CAP_ATTR_ALL);
	dreq_end(&r, n);
	KTEST_ASSERT(t, dnl_do(&s, &r) == 0);
	const struct nlattr *cap = reply_attr(DCB_ATTR_CAP);
	// d_getcap answers ten times the id, so a value filed under the wrong id fails the comparison.
	// The condition covers both cases: present with the right value, or absent for
	// DCB_CAP_ATTR_BCN.
	for (int i = DCB_CAP_ATTR_PG; i <= DCB_CAP_ATTR_DCBX; i++) {
		const struct nlattr *a = nested(cap, i);
		bool want = i != DCB_CAP_ATTR_BCN;
		KTEST_EXPECT_MSG(t, (a != nullptr) == want && (!a || nla_get_u8(a) == i * 10),
				 "capability %d", i);
	}

	// Traffic-class counts: a failing getter fails the request.
	dreq_dev(&r, RTM_GETDCB, DCB_CMD_GNUMTCS, dev);
	n = dreq_nest(&r, DCB_ATTR_NUMTCS);
	dreq_flag(&r, DCB_NUMTCS_ATTR_ALL);
	dreq_end(&r, n);
	KTEST_ASSERT(t, dnl_do(&s, &r) == 0);
	const struct nlattr *num = reply_attr(DCB_ATTR_NUMTCS);
	KTEST_EXPECT(t, nested(num, DCB_NUMTCS_ATTR_PG) && nested(num, DCB_NUMTCS_ATTR_PFC));
	// The same request is sent again with the getter failing. The caller sees -EINVAL and not the
	// driver's -EIO.
	drv.numtcs_fail = -EIO;
	KTEST_EXPECT_EQ(t, dnl_do(&s, &r), -EINVAL);

	// Setting them stops at the first failure, answered as 1.
	for (int fail = 0; fail < 2; fail++) {
		drv.setnumtcs_fail = fail ? -EINVAL : 0;
		// Without this the failing round would find the 2 stored by the round before and could not
		// show that the second count was left alone.
		memset(drv.numtcs_set, 0, sizeof(drv.numtcs_set));
		dreq_dev(&r, RTM_SETDCB, DCB_CMD_SNUMTCS, dev);
		n = dreq_nest(&r, DCB_ATTR_NUMTCS);
		dreq_u8(&r, DCB_NUMTCS_ATTR_PG, 4);
		dreq_u8(&r, DCB_NUMTCS_ATTR_PFC, 2);
		dreq_end(&r, n);
		KTEST_ASSERT(t, dnl_do(&s, &r) == 0);
		const struct nlattr *a = reply_attr(DCB_ATTR_NUMTCS);
		// The failure is inside the reply: dnl_do returns 0 and the status byte is 1, whatever
		// code the driver gave. The first count stays at 4, so a partial set is not rolled back.
		KTEST_EXPECT(t, a && nla_get_u8(a) == fail);
		KTEST_EXPECT_EQ(t, drv.numtcs_set[DCB_NUMTCS_ATTR_PG], 4);
		KTEST_EXPECT_EQ(t, drv.numtcs_set[DCB_NUMTCS_ATTR_PFC], fail ? 0 : 2);
	}

	// Congestion notification: set two values, read everything.
	dreq_dev(&r, RTM_SETDCB, DCB_CMD_BCN_SCFG, dev);
	n = dreq_nest(&r, DCB_ATTR_BCN);
	dreq_u8(&r, DCB_BCN_ATTR_RP_3, 1);
	u32 gd = 123456;
	// This parameter is 32 bits wide, whereas the per-priority ones are single bytes. 123456 does
	// not fit in 16 bits, so a truncated value would show.
	dreq_put(&r, DCB_BCN_ATTR_GD, &gd, 4);
	dreq_end(&r, n);
	KTEST_EXPECT_EQ(t, dnl_do(&s, &r), 0);
	dreq_dev(&r, RTM_GETDCB, DCB_CMD_BCN_GCFG, dev);
	n = dreq_nest(&r, DCB_ATTR_BCN);
	dreq_flag(&r, DCB_BCN_ATTR_ALL);
	dreq_end(&r, n);
	KTEST_ASSERT(t, dnl_do(&s, &r) == 0);
	const struct nlattr *bcn = reply_attr(DCB_ATTR_BCN);
	KTEST_EXPECT_EQ(t, count_in(bcn, DCB_BCN_ATTR_RP_0), 1);
	KTEST_EXPECT(t, nested(bcn, DCB_BCN_ATTR_RP_3) && nla_get_u8(nested(bcn, DCB_BCN_ATTR_RP_3)) == 1);
	KTEST_EXPECT(t, nested(bcn, DCB_BCN_ATTR_GD) &&
				nla_get_u32(nested(bcn, DCB_BCN_ATTR_GD)) == gd);
	// Asking for everything brings DCB_BCN_ATTR_RI but not DCB_BCN_ATTR_C.
	KTEST_EXPECT(t, nested(bcn, DCB_BCN_ATTR_RI) && !nested(bcn, DCB_BCN_ATTR_C));

	// Features: reads, and a write that stops at the failing feature with its code.
	dreq_dev(&r, RTM_GETDCB, DCB_CMD_GFEATCFG, dev);
	n = dreq_nest(&r, DCB_ATTR_FEATCFG);
	dreq_u8(&r, DCB_FEATCFG_ATTR_PFC, 0);
	dreq_end(&r, n);
	KTEST_ASSERT(t, dnl_do(&s, &r) == 0);
	const struct nlattr *feat = reply_attr(DCB_ATTR_FEATCFG);
	KTEST_EXPECT(t, nested(feat, DCB_FEATCFG_ATTR_PFC) && !nested(feat, DCB_FEATCFG_ATTR_PG));
	// A driver's failure code is positive: the request must still fail, not answer a reply
	// that looks complete.
	drv.featgetfail = DCB_FEATCFG_ATTR_PFC;
	KTEST_EXPECT_EQ(t, dnl_do(&s, &r), -EIO);
	// Writing reports failure differently from reading. The request succeeds and the driver's 7 is
	// the status byte; the feature before the failing one has been set and the one after it is not
	// attempted.
	drv.featfail = DCB_FEATCFG_ATTR_PFC;
	dreq_dev(&r, RTM_SETDCB, DCB_CMD_SFEATCFG, dev);
	n = dreq_nest(&r, DCB_ATTR_FEATCFG);
	dreq_u8(&r, DCB_FEATCFG_ATTR_PG, 1);
	dreq_u8(&r, DCB_FEATCFG_ATTR_PFC, 1);
	dreq_u8(&r, DCB_FEATCFG_ATTR_APP, 1);
	dreq_end(&r, n);
	KTEST_ASSERT(t, dnl_do(&s, &r) == 0);
	KTEST_EXPECT(t, reply_attr(DCB_ATTR_FEATCFG) &&
				nla_get_u8(reply_attr(DCB_ATTR_FEATCFG)) == 7);
	KTEST_EXPECT(t, drv.featcfg_set[DCB_FEATCFG_ATTR_PG] == 1 &&
				drv.featcfg_set[DCB_FEATCFG_ATTR_APP] == 0);

	// Scalar commands.
	static const struct {
		// An arg of -1 marks a question that carries no value. The rows depend on their order, as
		// each get reads back what the set just above it stored.
		int type, cmd, attr, arg, want_reply;
	} scalars[] = {
		{ RTM_SETDCB, DCB_CMD_PFC_SSTATE, DCB_ATTR_PFC_STATE, 1, 0 },
		{ RTM_GETDCB, DCB_CMD_PFC_GSTATE, DCB_ATTR_PFC_STATE, -1, 1 },
		{ RTM_SETDCB, DCB_CMD_SDCBX, DCB_ATTR_DCBX, DCB_CAP_DCBX_VER_CEE, 0 },
		{ RTM_GETDCB, DCB_CMD_GDCBX, DCB_ATTR_DCBX, -1, DCB_CAP_DCBX_VER_CEE },
		{ RTM_SETDCB, DCB_CMD_SET_ALL, DCB_ATTR_SET_ALL, 0, 3 },
	};
	for (const auto &c : scalars) {
		dreq_dev(&r, c.type, c.cmd, dev);
		if (c.arg >= 0)
			dreq_u8(&r, c.attr, (u8)c.arg);
		int res = dnl_do(&s, &r);
		const struct nlattr *a = res ? nullptr : reply_attr(c.attr);
		KTEST_EXPECT_MSG(t, a && nla_len(a) == 1 && nla_get_u8(a) == c.want_reply,
				 "command %d: %d, reply %d", c.cmd, res, a ? nla_get_u8(a) : -1);
		// Each set needs its attribute.
		if (c.arg >= 0) {
			dreq_dev(&r, c.type, c.cmd, dev);
			KTEST_EXPECT_MSG(t, dnl_do(&s, &r) == -EINVAL, "command %d without value",
					 c.cmd);
		}
	}

	dreq_dev(&r, RTM_GETDCB, DCB_CMD_GPERM_HWADDR, dev);
	KTEST_ASSERT(t, dnl_do(&s, &r) == 0);
	const struct nlattr *hw = reply_attr(DCB_ATTR_PERM_HWADDR);
	// The address attribute has a fixed size of 32 bytes. The last 26 are compared too and must be
	// zero, so that no leftover memory reaches user space.
	static const u8 want_hw[32] = { 2, 0, 0, 0xdc, 0xb0, 1 };
	KTEST_EXPECT(t, hw && nla_len(hw) == 32);
	if (hw)
		KTEST_EXPECT_MEMEQ(t, nla_data(hw), want_hw, 32);

	// A driver without a feature setter: the older error code.
	dev->dcbnl_ops = &bare_ops;
	dreq_dev(&r, RTM_SETDCB, DCB_CMD_SFEATCFG, dev);
	n = dreq_nest(&r, DCB_ATTR_FEATCFG);
	dreq_end(&r, n);
	KTEST_EXPECT_EQ(t, dnl_do(&s, &r), -ENOTSUPP);
	// Here the absent callback gives -EOPNOTSUPP, a different code from the -ENOTSUPP just
	// checked. User space can see the difference, so the two must not be merged.
	dreq_dev(&r, RTM_GETDCB, DCB_CMD_GCAP, dev);
	n = dreq_nest(&r, DCB_ATTR_CAP);
	dreq_end(&r, n);
	KTEST_EXPECT_EQ(t, dnl_do(&s, &r), -EOPNOTSUPP);
	dnl_close(&s);
	tdev_unregister(dev);
}

// Application priorities in the older dialect, kept in the system table for a driver without
// its own: set, read back, change, remove with priority 0; bad selectors and missing fields.
void dcbnl_cee_app(struct ktest *t)
{
	struct net_device *dev = dcb_dev(t, &full_ops);
	struct dnl s;
	struct dreq r;

	KTEST_ASSERT(t, dev && dnl_open(t, &s));
	// Builds and sends one application request. A negative argument leaves its attribute out,
	// which is how the steps below test absent fields. The shared request is rebuilt from scratch
	// on each call.
	auto app_req = [&](int type, int cmd, int idtype, int id, int prio) {
		dreq_start(&r, type, (u8)cmd);
		dreq_ifname(&r, dev);
		int n = dreq_nest(&r, DCB_ATTR_APP);
		if (idtype >= 0)
			dreq_u8(&r, DCB_APP_ATTR_IDTYPE, (u8)idtype);
		if (id >= 0) {
			u16 v = (u16)id;
			dreq_put(&r, DCB_APP_ATTR_ID, &v, 2);
		}
		if (prio >= 0)
			dreq_u8(&r, DCB_APP_ATTR_PRIORITY, (u8)prio);
		dreq_end(&r, n);
		return dnl_do(&s, &r);
	};
	// Returns the priority, with 0 meaning that there is no entry, -1 when the request is refused,
	// and -2 when the reply lacks a field or names another protocol. The negative results keep a
	// broken reply from passing for an absent entry.
	auto got_prio = [&](int idtype, int id) {
		if (app_req(RTM_GETDCB, DCB_CMD_GAPP, idtype, id, -1))
			return -1;
		const struct nlattr *app = reply_attr(DCB_ATTR_APP);
		const struct nlattr *p = nested(app, DCB_APP_ATTR_PRIORITY);
		const struct nlattr *i = nested(app, DCB_APP_ATTR_ID);
		if (!p || !i || nla_get_u16(i) != id)
			return -2;
		return (int)nla_get_u8(p);
	};
	static const struct {
		// The steps run in order against one table. The Ethernet entry goes from 3 to 5 and is
		// then removed, while the port entry with the same number stays at 2 and is checked after
		// the loop. A read_back of -1 skips the read after a refused set.
		int idtype, id, prio, want;	// then the priority read back
		int read_back;
	} steps[] = {
		{ DCB_APP_IDTYPE_ETHTYPE, 0x8906, 3, 0, 3 },
		{ DCB_APP_IDTYPE_ETHTYPE, 0x8906, 5, 0, 5 },	// one priority per application
		{ DCB_APP_IDTYPE_PORTNUM, 0x8906, 2, 0, 2 },	// another selector, another entry
		{ DCB_APP_IDTYPE_ETHTYPE, 0x8906, 0, 0, 0 },	// priority 0 removes
		{ 2, 0x8906, 1, -EINVAL, -1 },			// unknown selector
		{ DCB_APP_IDTYPE_ETHTYPE, -1, 1, -EINVAL, -1 },	// no protocol
		{ DCB_APP_IDTYPE_ETHTYPE, 0x88f7, -1, -EINVAL, -1 },	// no priority
	};
	for (const auto &st : steps) {
		int res = app_req(RTM_SETDCB, DCB_CMD_SAPP, st.idtype, st.id, st.prio);

		KTEST_EXPECT_MSG(t, res == st.want, "set %d/%#x/%d: %d, wanted %d", st.idtype, st.id,
				 st.prio, res, st.want);
		if (res == 0)
			KTEST_EXPECT(t, reply_attr(DCB_ATTR_APP) &&
						nla_get_u8(reply_attr(DCB_ATTR_APP)) == 0);
		if (st.read_back >= 0)
			KTEST_EXPECT_MSG(t, got_prio(st.idtype, st.id) == st.read_back,
					 "read %d/%#x: %d, wanted %d", st.idtype, st.id,
					 got_prio(st.idtype, st.id), st.read_back);
	}
	KTEST_EXPECT_EQ(t, got_prio(DCB_APP_IDTYPE_PORTNUM, 0x8906), 2);
	KTEST_EXPECT_EQ(t, app_req(RTM_GETDCB, DCB_CMD_GAPP, 2, 1, -1), -EINVAL);
	KTEST_EXPECT_EQ(t, app_req(RTM_GETDCB, DCB_CMD_GAPP, 0, -1, -1), -EINVAL);
	// The other selector's entry goes too.
	KTEST_EXPECT_EQ(t, app_req(RTM_SETDCB, DCB_CMD_SAPP, DCB_APP_IDTYPE_PORTNUM, 0x8906, 0), 0);
	// Both entries are gone now, so the system table keeps nothing for this device when it is
	// unregistered.
	KTEST_EXPECT_EQ(t, got_prio(DCB_APP_IDTYPE_PORTNUM, 0x8906), 0);
	dnl_close(&s);
	tdev_unregister(dev);
}

// ---- the IEEE set ----------------------------------------------------------------------------

void put_app_table(struct dreq *r, const struct dcb_app *apps, int n, int short_at = -1)
{
	// short_at picks one entry to cut down to 2 bytes, and -1 cuts none. Padding makes a cut entry
	// take up 8 bytes just like a whole one, so the entries behind it remain well formed and the
	// fault stays confined to that entry.
	int nest = dreq_nest(r, DCB_ATTR_IEEE_APP_TABLE);

	for (int i = 0; i < n; i++)
		dreq_put(r, DCB_ATTR_IEEE_APP, &apps[i], i == short_at ? 2 : sizeof(apps[i]));
	dreq_end(r, nest);
}

// Set, read back through the IEEE description, notification to listeners, delete.
void dcbnl_ieee_set_get_del(struct ktest *t)
{
	struct net_device *dev = dcb_dev(t, &full_ops);
	struct dnl s, listener;
	struct dreq r;

	// Group numbers start at 1 and mask bits at 0, hence the subtraction for the listener's group.
	KTEST_ASSERT(t, dev && dnl_open(t, &s) &&
				dnl_open(t, &listener, nullptr, 1u << (RTNLGRP_DCB - 1)));
	drv.dcbx = DCB_CAP_DCBX_VER_IEEE | DCB_CAP_DCBX_HOST;

	struct ieee_ets ets = {};
	ets.willing = 1;
	ets.tc_tx_bw[0] = 30;
	ets.tc_tx_bw[1] = 70;
	ets.reco_prio_tc[7] = 6;
	struct ieee_pfc pfc = {};
	pfc.pfc_en = 0x0c;
	pfc.delay = 0x1234;
	pfc.indications[7] = 0x1122334455667788ull;
	// The first two share selector and protocol and differ in priority. The IEEE calls keep both,
	// where the older dialect would replace the first.
	const struct dcb_app apps[] = { { 1, 3, 0x8906 }, { 1, 4, 0x8906 }, { 2, 5, 3260 } };

	// A sequence number other than the default 7 ties the notification heard below to this very
	// request.
	dreq_start(&r, RTM_SETDCB, DCB_CMD_IEEE_SET, 41);
	dreq_ifname(&r, dev);
	int n = dreq_nest(&r, DCB_ATTR_IEEE);
	dreq_put(&r, DCB_ATTR_IEEE_ETS, &ets, sizeof(ets));
	dreq_put(&r, DCB_ATTR_IEEE_PFC, &pfc, sizeof(pfc));
	put_app_table(&r, apps, 3);
	dreq_end(&r, n);
	KTEST_ASSERT(t, dnl_do(&s, &r) == 0);
	// Checked before the listener is read, because that read reuses the same buffer.
	KTEST_EXPECT(t, reply_attr(DCB_ATTR_IEEE) && nla_get_u8(reply_attr(DCB_ATTR_IEEE)) == 0);
	KTEST_EXPECT_EQ(t, drv.setets_calls, 1);
	KTEST_EXPECT_MEMEQ(t, &drv.ets, &ets, sizeof(ets));
	KTEST_EXPECT_MEMEQ(t, &drv.ieee_pfc, &pfc, sizeof(pfc));
	struct dcb_app probe = { 1, 0, 0x8906 };
	// Priorities 3 and 4 are both stored, yet the mask has a single bit, 16, for the entry added
	// last.
	KTEST_EXPECT_EQ(t, dcb_ieee_getapp_mask(dev, &probe), 1 << 4);	// the newest comes first

	// The listener heard a full IEEE description, for this command and sequence, port 0.
	KTEST_ASSERT(t, rt_read(listener.sock) > 0);
	KTEST_EXPECT_EQ(t, reply()->nlmsg_type, RTM_SETDCB);
	KTEST_EXPECT_EQ(t, reply()->nlmsg_seq, 41u);
	KTEST_EXPECT_EQ(t, reply()->nlmsg_pid, 0u);
	KTEST_EXPECT_EQ(t, reply_dcb()->cmd, DCB_CMD_IEEE_SET);
	KTEST_EXPECT_EQ(t, count_in(reply_attr(DCB_ATTR_IEEE), DCB_ATTR_IEEE_ETS), 1);

	dreq_dev(&r, RTM_GETDCB, DCB_CMD_IEEE_GET, dev);
	KTEST_ASSERT(t, dnl_do(&s, &r) == 0);
	const struct nlattr *name = reply_attr(DCB_ATTR_IFNAME);
	KTEST_EXPECT(t, name && strcmp((const char *)nla_data(name), dev->name) == 0);
	const struct nlattr *ieee = reply_attr(DCB_ATTR_IEEE);
	const struct nlattr *a = nested(ieee, DCB_ATTR_IEEE_ETS);
	KTEST_ASSERT(t, a && nla_len(a) == (int)sizeof(ets));
	KTEST_EXPECT_MEMEQ(t, nla_data(a), &ets, sizeof(ets));
	a = nested(ieee, DCB_ATTR_IEEE_PFC);
	KTEST_ASSERT(t, a && nla_len(a) == (int)sizeof(pfc));
	KTEST_EXPECT_MEMEQ(t, nla_data(a), &pfc, sizeof(pfc));
	// No getter, or a failing one: absent.
	KTEST_EXPECT(t, !nested(ieee, DCB_ATTR_IEEE_MAXRATE) && !nested(ieee, DCB_ATTR_IEEE_PEER_ETS));
	const struct nlattr *table = nested(ieee, DCB_ATTR_IEEE_APP_TABLE);
	KTEST_EXPECT_EQ(t, count_in(table, DCB_ATTR_IEEE_APP), 3);
	// Each entry is searched for in the whole table, so the test does not depend on the order in
	// which they are listed.
	for (const auto &app : apps) {
		bool found = false;

		for (int i = 0; nested(table, DCB_ATTR_IEEE_APP, i); i++)
			found |= memcmp(nla_data(nested(table, DCB_ATTR_IEEE_APP, i)), &app,
					sizeof(app)) == 0;
		KTEST_EXPECT_MSG(t, found, "entry %u/%u/%u missing", app.selector, app.priority,
				 app.protocol);
	}
	// The peer's list: entries, no info record.
	const struct nlattr *peer = nested(ieee, DCB_ATTR_IEEE_PEER_APP);
	// peer_count is 0 in this test, so the nest is present and holds no entries.
	KTEST_EXPECT(t, peer && count_in(peer, DCB_ATTR_IEEE_APP) == 0);
	a = reply_attr(DCB_ATTR_DCBX);
	KTEST_EXPECT(t, a && nla_get_u8(a) == drv.dcbx);
	KTEST_EXPECT_GT(t, (const u8 *)a, (const u8 *)ieee);	// after the nest

	// Setting an entry twice: the second fails, reported in the reply; nothing else changes.
	dreq_dev(&r, RTM_SETDCB, DCB_CMD_IEEE_SET, dev);
	n = dreq_nest(&r, DCB_ATTR_IEEE);
	put_app_table(&r, apps, 1);
	dreq_end(&r, n);
	KTEST_ASSERT(t, dnl_do(&s, &r) == 0);
	// The status is one byte, so the negative code is cut to its low eight bits: -17 for EEXIST
	// arrives as 239. The message itself is not an error.
	KTEST_EXPECT_EQ(t, nla_get_u8(reply_attr(DCB_ATTR_IEEE)), (u8)-EEXIST);

	// Delete two; the second request finds one gone and stops there.
	for (int round = 0; round < 2; round++) {
		dreq_dev(&r, RTM_SETDCB, DCB_CMD_IEEE_DEL, dev);
		n = dreq_nest(&r, DCB_ATTR_IEEE);
		put_app_table(&r, apps, 2);
		dreq_end(&r, n);
		KTEST_ASSERT(t, dnl_do(&s, &r) == 0);
		// The first round removes priorities 3 and 4. In the second the first entry is already
		// gone and -2 for ENOENT arrives as 254.
		KTEST_EXPECT_EQ(t, nla_get_u8(reply_attr(DCB_ATTR_IEEE)),
				round ? (u8)-ENOENT : 0);
	}
	KTEST_EXPECT_EQ(t, dcb_ieee_getapp_mask(dev, &probe), 0);
	// The third entry was in neither delete request, so finding it here also shows that the
	// deletes left it alone.
	struct dcb_app last = apps[2];
	KTEST_EXPECT_EQ(t, dcb_ieee_delapp(dev, &last), 0);

	while (rt_read(listener.sock) > 0) {
	}
	dnl_close(&listener);
	dnl_close(&s);
	tdev_unregister(dev);
}

// Malformed IEEE requests change nothing: records of the wrong size, and application entries
// shorter than an entry (which would be read past their end) anywhere in the table.
void dcbnl_ieee_bad_records(struct ktest *t)
{
	struct net_device *dev = dcb_dev(t, &full_ops);
	struct dnl s;
	struct dreq r;
	const struct dcb_app apps[] = { { 1, 1, 0x8906 }, { 1, 2, 0x8914 }, { 2, 3, 860 } };
	// Longer than the record by 8 bytes, so that the case one byte too long still reads from
	// within the array.
	u8 blob[sizeof(struct ieee_ets) + 8] = { 1 };
	static const struct {
		const char *what;
		int ets_len;	// 0: no ETS record
		int short_at;	// entry of the application table cut short, -1: none
		int cmd;
		int want;
	} cases[] = {
		// The attribute policy refuses a short record as out of range.
		{ "short ETS", sizeof(struct ieee_ets) - 1, -1, DCB_CMD_IEEE_SET, -ERANGE },
		{ "long ETS", sizeof(struct ieee_ets) + 1, -1, DCB_CMD_IEEE_SET, -EINVAL },
		{ "short first entry", sizeof(struct ieee_ets), 0, DCB_CMD_IEEE_SET, -EINVAL },
		{ "short last entry", sizeof(struct ieee_ets), 2, DCB_CMD_IEEE_SET, -EINVAL },
		{ "short entry to delete", 0, 1, DCB_CMD_IEEE_DEL, -EINVAL },
	};

	KTEST_ASSERT(t, dev && dnl_open(t, &s));
	// One entry present, so that a delete would have something to remove.
	struct dcb_app present = apps[0];
	// Goes straight to the system table, without a request, so the setup does not depend on the
	// parser being tested.
	KTEST_ASSERT(t, dcb_ieee_setapp(dev, &present) == 0);
	for (const auto &c : cases) {
		dreq_dev(&r, RTM_SETDCB, c.cmd, dev);
		int n = dreq_nest(&r, DCB_ATTR_IEEE);
		if (c.ets_len)
			dreq_put(&r, DCB_ATTR_IEEE_ETS, blob, c.ets_len);
		put_app_table(&r, apps, 3, c.short_at);
		dreq_end(&r, n);
		int res = dnl_do(&s, &r);
		KTEST_EXPECT_MSG(t, res == c.want, "%s: %d, wanted %d", c.what, res, c.want);
		// Three of the cases carry a well-formed ETS record or none, with just the table at fault.
		// The driver must not be called there either, which means the table has to be checked
		// before anything is applied.
		KTEST_EXPECT_MSG(t, drv.setets_calls == 0, "%s: driver set", c.what);
		struct dcb_app probe = apps[1];
		// In the case with the short last entry this one comes before the cut and is valid in
		// itself. It must still not be added.
		KTEST_EXPECT_MSG(t, dcb_ieee_getapp_mask(dev, &probe) == 0, "%s: entry added",
				 c.what);
		probe = apps[0];
		// The entry to delete stands first in the table, ahead of the cut one. A handler that
		// deleted while it was still checking would already have removed it.
		KTEST_EXPECT_MSG(t, dcb_ieee_getapp_mask(dev, &probe) == 1 << 1, "%s: entry gone",
				 c.what);
	}
	KTEST_EXPECT_EQ(t, dcb_ieee_delapp(dev, &present), 0);
	dnl_close(&s);
	tdev_unregister(dev);
}

// ---- the CEE description ---------------------------------------------------------------------

void dcbnl_cee_description(struct ktest *t)
{
	struct net_device *dev = dcb_dev(t, &full_ops);
	struct dnl s;
	struct dreq r;

	KTEST_ASSERT(t, dev && dnl_open(t, &s));
	drv.dcbx = DCB_CAP_DCBX_VER_CEE;
	drv.tc[0][1] = { 0, 2, 50, 0x02 };
	drv.bw[1][3] = 25;
	drv.pfc[4] = 1;
	// Two entries rather than one, so that the position within the peer's list is tested as well.
	drv.peer_count = 2;
	struct dcb_app app = { DCB_APP_IDTYPE_ETHTYPE, 3, 0x8914 };
	KTEST_ASSERT(t, dcb_setapp(dev, &app) == 0);

	dreq_dev(&r, RTM_GETDCB, DCB_CMD_CEE_GET, dev);
	KTEST_ASSERT(t, dnl_do(&s, &r) == 0);
	const struct nlattr *cee = reply_attr(DCB_ATTR_CEE);
	KTEST_ASSERT(t, cee);
	const struct nlattr *tx = nested(cee, DCB_ATTR_CEE_TX_PG);
	const struct nlattr *rx = nested(cee, DCB_ATTR_CEE_RX_PG);
	KTEST_EXPECT(t, tx && rx);
	const struct nlattr *tc1 = nested(tx, DCB_PG_ATTR_TC_1);
	// These are the second and third values of the transmit class preset above.
	KTEST_EXPECT(t, nested(tc1, DCB_TC_ATTR_PARAM_PGID) &&
				nla_get_u8(nested(tc1, DCB_TC_ATTR_PARAM_PGID)) == 2 &&
				nla_get_u8(nested(tc1, DCB_TC_ATTR_PARAM_BW_PCT)) == 50);
	const struct nlattr *tc7 = nested(tx, DCB_PG_ATTR_TC_7);
	KTEST_EXPECT(t, nested(tc7, DCB_TC_ATTR_PARAM_UP_MAPPING) &&
				nla_get_u8(nested(tc7, DCB_TC_ATTR_PARAM_UP_MAPPING)) ==
					DCB_ATTR_VALUE_UNDEFINED);
	KTEST_EXPECT(t, nested(rx, DCB_PG_ATTR_BW_ID_3) &&
				nla_get_u8(nested(rx, DCB_PG_ATTR_BW_ID_3)) == 25);
	const struct nlattr *pfc = nested(cee, DCB_ATTR_CEE_PFC);
	KTEST_EXPECT(t, nested(pfc, DCB_PFC_UP_ATTR_4) && nla_get_u8(nested(pfc, DCB_PFC_UP_ATTR_4)) == 1);
	KTEST_EXPECT_EQ(t, count_in(pfc, DCB_PFC_UP_ATTR_7), 1);

	const struct nlattr *apps = nested(cee, DCB_ATTR_CEE_APP_TABLE);
	const struct nlattr *one = nested(apps, DCB_ATTR_APP);
	KTEST_EXPECT_EQ(t, count_in(apps, DCB_ATTR_APP), 1);
	KTEST_EXPECT(t, one && nla_get_u8(nested(one, DCB_APP_ATTR_IDTYPE)) == app.selector &&
				nla_get_u16(nested(one, DCB_APP_ATTR_ID)) == app.protocol &&
				nla_get_u8(nested(one, DCB_APP_ATTR_PRIORITY)) == 3);

	const struct nlattr *feat = nested(cee, DCB_ATTR_CEE_FEAT);
	KTEST_EXPECT(t, nested(feat, DCB_FEATCFG_ATTR_APP) &&
				nla_get_u8(nested(feat, DCB_FEATCFG_ATTR_APP)) == 0x14);
	const struct nlattr *ppg = nested(cee, DCB_ATTR_CEE_PEER_PG);
	KTEST_EXPECT(t, ppg && nla_len(ppg) == (int)sizeof(struct cee_pg) &&
				((const struct cee_pg *)nla_data(ppg))->pg_bw[3] == 40);
	const struct nlattr *ppfc = nested(cee, DCB_ATTR_CEE_PEER_PFC);
	KTEST_EXPECT(t, ppfc && nla_len(ppfc) == 4 && ((const struct cee_pfc *)nla_data(ppfc))->pfc_en == 0x81);

	const struct nlattr *peer = nested(cee, DCB_ATTR_CEE_PEER_APP_TABLE);
	const struct nlattr *info = nested(peer, DCB_ATTR_CEE_PEER_APP_INFO);
	// Unlike in the IEEE description, the peer's table here includes the info record, with the 1
	// set by d_peer_getappinfo in its first byte.
	KTEST_EXPECT(t, info && nla_len(info) == 2 && ((const u8 *)nla_data(info))[0] == 1);
	KTEST_EXPECT_EQ(t, count_in(peer, DCB_ATTR_CEE_PEER_APP), 2);
	const struct nlattr *p1 = nested(peer, DCB_ATTR_CEE_PEER_APP, 1);
	struct dcb_app want_p1 = { 0, 2, 0x8901 };
	KTEST_EXPECT(t, p1 && nla_len(p1) == 4 && memcmp(nla_data(p1), &want_p1, 4) == 0);
	const struct nlattr *dcbx = reply_attr(DCB_ATTR_DCBX);
	KTEST_EXPECT(t, dcbx && nla_get_u8(dcbx) == DCB_CAP_DCBX_VER_CEE);

	// The bare driver: only the name, the empty nest and its empty application table.
	app.priority = 0;
	// Priority 0 removes the entry, so the table is empty for the request that follows.
	KTEST_EXPECT_EQ(t, dcb_setapp(dev, &app), 0);
	dev->dcbnl_ops = &bare_ops;
	// The request still holds DCB_CMD_CEE_GET for this device and is simply sent again. The change
	// of driver table is what makes the answer different.
	KTEST_ASSERT(t, dnl_do(&s, &r) == 0);
	cee = reply_attr(DCB_ATTR_CEE);
	// The payload is exactly one attribute header, 4 bytes: the application table's nest with
	// nothing in it.
	KTEST_EXPECT(t, cee && nla_len(cee) == NLA_HDRLEN);
	KTEST_EXPECT(t, nested(cee, DCB_ATTR_CEE_APP_TABLE) && !reply_attr(DCB_ATTR_DCBX));
	dnl_close(&s);
	tdev_unregister(dev);
}

// ---- the system application table and its events --------------------------------------------

struct event_rec {
	struct notifier_block nb;
	int n;
	struct dcb_app_type last;
	unsigned long last_ev;
};

// event_call writes here directly and does not derive the record from the notifier block, so it
// serves one registration at a time.
event_rec events;

int event_call(struct notifier_block *, unsigned long ev, void *data)
{
	events.n++;
	events.last_ev = ev;
	// Copied so that the test can examine the event after the call that raised it has returned.
	events.last = *(const struct dcb_app_type *)data;
	return NOTIFY_OK;
}

void dcbnl_app_table(struct ktest *t)
{
	struct net_device *dev = dcb_dev(t, &full_ops);
	struct net_device *other = tdev_register(t, "dcbo%d");

	KTEST_ASSERT(t, dev && other);
	other->dcbnl_ops = &bare_ops;
	drv.dcbx = DCB_CAP_DCBX_VER_IEEE;
	// Must come before the registration. Clearing the record afterwards would also wipe the
	// notifier block while it is in use.
	memset(&events, 0, sizeof(events));
	events.nb.notifier_call = event_call;
	KTEST_ASSERT(t, register_dcbevent_notifier(&events.nb) == 0);

	enum { SET, IEEE_SET, IEEE_DEL };
	// The rows build on each other. Under SET an application has one priority and 0 removes it;
	// under IEEE_SET, 0 is an ordinary priority that sits beside 3 and hides it until deleted. A
	// SET that changes nothing still raises an event, while a refused operation raises none.
	// Priority 200 is stored and returned as it is, but has no bit in the mask.
	static const struct {
		const char *what;
		int op;
		u8 sel, prio;
		u16 proto;
		bool on_other;
		int want;
		bool event;
		u8 want_get;	// dcb_getapp for (sel, proto) on the device afterwards
		u8 want_mask;
	} steps[] = {
		{ "priority 0, absent", SET, 1, 0, 0x8906, false, 0, true, 0, 0 },
		{ "added", SET, 1, 4, 0x8906, false, 0, true, 4, 1 << 4 },
		{ "replaced", SET, 1, 6, 0x8906, false, 0, true, 6, 1 << 6 },
		{ "same again", SET, 1, 6, 0x8906, false, 0, true, 6, 1 << 6 },
		{ "other device", SET, 1, 2, 0x8906, true, 0, true, 6, 1 << 6 },
		{ "removed", SET, 1, 0, 0x8906, false, 0, true, 0, 0 },
		{ "ieee add", IEEE_SET, 2, 3, 3260, false, 0, true, 3, 1 << 3 },
		{ "ieee twice", IEEE_SET, 2, 3, 3260, false, -EEXIST, false, 3, 1 << 3 },
		{ "ieee priority 0 beside 3", IEEE_SET, 2, 0, 3260, false, 0, true, 0, 1 << 0 },
		{ "ieee delete 0", IEEE_DEL, 2, 0, 3260, false, 0, true, 3, 1 << 3 },
		{ "ieee delete absent", IEEE_DEL, 2, 5, 3260, false, -ENOENT, false, 3, 1 << 3 },
		{ "ieee delete 3", IEEE_DEL, 2, 3, 3260, false, 0, true, 0, 0 },
		{ "ieee priority past 7", IEEE_SET, 2, 200, 3260, false, 0, true, 200, 0 },
		{ "ieee delete it", IEEE_DEL, 2, 200, 3260, false, 0, true, 0, 0 },
	};
	for (const auto &st : steps) {
		struct net_device *on = st.on_other ? other : dev;
		struct dcb_app app = { st.sel, st.prio, st.proto };
		int before = events.n;
		int res = st.op == SET ? dcb_setapp(on, &app)
			: st.op == IEEE_SET ? dcb_ieee_setapp(on, &app)
					    : dcb_ieee_delapp(on, &app);
		// The lookups go by selector and protocol, so the priority in the probe does not matter.
		// They ask the first device even when the step acted on the other: that row expects 6, not
		// 2.
		struct dcb_app probe = { st.sel, 0, st.proto };

		KTEST_EXPECT_MSG(t, res == st.want, "%s: %d, wanted %d", st.what, res, st.want);
		KTEST_EXPECT_MSG(t, (events.n == before + 1) == st.event, "%s: %d events", st.what,
				 events.n - before);
		if (st.event) {
			KTEST_EXPECT_MSG(t, events.last_ev == DCB_APP_EVENT &&
						    events.last.ifindex == on->ifindex &&
						    memcmp(&events.last.app, &app, sizeof(app)) == 0 &&
						    events.last.dcbx == (st.on_other ? 0 : drv.dcbx),
					 "%s: event data", st.what);
		}
		KTEST_EXPECT_MSG(t, dcb_getapp(dev, &probe) == st.want_get, "%s: priority %d",
				 st.what, dcb_getapp(dev, &probe));
		KTEST_EXPECT_MSG(t, dcb_ieee_getapp_mask(dev, &probe) == st.want_mask,
				 "%s: mask %#x", st.what, dcb_ieee_getapp_mask(dev, &probe));
	}
	struct dcb_app probe = { 1, 0, 0x8906 };
	// The other device's entry has outlived the removal of the same application on the first one,
	// so entries are kept per device.
	KTEST_EXPECT_EQ(t, dcb_getapp(other, &probe), 2);
	probe.priority = 0;
	KTEST_EXPECT_EQ(t, dcb_setapp(other, &probe), 0);
	KTEST_EXPECT_EQ(t, dcb_getapp(other, &probe), 0);

	KTEST_EXPECT_EQ(t, unregister_dcbevent_notifier(&events.nb), 0);
	int before = events.n;
	probe = { 1, 1, 0x8906 };
	dcb_setapp(dev, &probe);
	// The table still changes once the notifier is gone, but the counter stands still.
	KTEST_EXPECT_EQ(t, events.n, before);
	probe.priority = 0;
	dcb_setapp(dev, &probe);
	tdev_unregister(other);
	tdev_unregister(dev);
}

}  // namespace

// The cases share drv, events and rdbuf, so they must not run at the same time. Their order does
// not matter: each zeroes the driver state through dcb_dev and removes the application entries it
// added.
KTEST_SUITE(dcbnl,
	    KTEST_CASE(dcbnl_dispatch_errors),
	    KTEST_CASE(dcbnl_privilege),
	    KTEST_CASE(dcbnl_priority_groups),
	    KTEST_CASE(dcbnl_cee_commands),
	    KTEST_CASE(dcbnl_cee_app),
	    KTEST_CASE(dcbnl_ieee_set_get_del),
	    KTEST_CASE(dcbnl_ieee_bad_records),
	    KTEST_CASE(dcbnl_cee_description),
	    KTEST_CASE(dcbnl_app_table));
