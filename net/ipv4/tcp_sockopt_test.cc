// TCP socket options on a fixture sock: every option's bounds and round trip, the length
// rules of the getter, repair mode and its permissions, the options that act on the
// connection (keepalive re-arm, quick ACK, cork), and the TCP_INFO record.
#include "tcp_bare_fixture.h"

// The fixture sock with the receive side a handshake leaves behind: options that send an ACK
// or a probe choose the window offered from these.
static bool so_tcp_up(struct ktest *t, struct tbare_tcp *f, int state)
{
	// A failed bring-up is passed on as false, and the tests then return at once without touching
	// the fixture.
	if (!tbare_tcp_up(t, f, state))
		return false;
	// A bare 20-byte header with no options, and an advertised MSS of 1460, which is a 1500-byte
	// packet less 20 bytes each of IP and TCP header. The three window fields get 65535, the
	// largest window that fits the header without scaling.
	f->tp->tcp_header_len = sizeof(struct tcphdr);
	f->tp->advmss = 1460;
	f->tp->rcv_wnd = 65535;
	f->tp->window_clamp = 65535;
	f->tp->rcv_ssthresh = 65535;
	return true;
}

// Sets an integer option from a kernel variable. KERNEL_DS lets the user-copy checks accept that
// address, and the saved limit goes back before the result is returned. Callers can pass a len
// that differs from the size of val to test the length rule alone.
static int set_int(struct sock *sk, int opt, int val, unsigned int len = sizeof(int))
{
	mm_segment_t old = get_fs();
	int err;

	set_fs(KERNEL_DS);
	err = tcp_setsockopt(sk, SOL_TCP, opt, ktest_user_ptr((char *)&val), len);
	set_fs(old);
	return err;
}

// The getter's counterpart of set_int. len works both ways: it goes in as the room in buf and
// comes back as the length reported, so callers must reset it before each call.
static int get_buf(struct sock *sk, int opt, void *buf, int *len, int level = SOL_TCP)
{
	mm_segment_t old = get_fs();
	int err;

	set_fs(KERNEL_DS);
	err = tcp_getsockopt(sk, level, opt, ktest_user_ptr((char *)buf), ktest_user_ptr(len));
	set_fs(old);
	return err;
}

// Reads an integer option at full length. The variable is first filled with a pattern that no case
// expects, so a get that succeeds without copying anything fails the value check.
static int get_int(struct sock *sk, int opt, int *val)
{
	int len = sizeof(*val);

	*val = 0x5a5a5a5a;
	return get_buf(sk, opt, val, &len);
}

// Set and read back in CLOSE: the error of the set, then the error and value of the get.
static void options_bounds_and_round_trip(struct ktest *t)
{
	// One row per set and get. Refused sets are read back too, to show that the old value
	// survived: KEEPIDLE 32768 gives -EINVAL and the get still answers 7200.
	static const struct {
		const char *name;
		int opt;
		int val;
		int err;
		// False for rows where the get would not answer with a plain integer to compare, or is not
		// part of the check; the get is then skipped.
		bool read;
		// When this is not 0 the get itself must fail, and readback is not looked at.
		int get_err;
		// Not always the value set. DEFER_ACCEPT is kept as a count of retransmits with doubling
		// timeouts: 5 seconds needs 1+2+4, so 7 is read. 100000 stops at 255 timeouts capped at
		// 120 seconds: 127 for the first seven, then 248 times 120, in all 29887. WINDOW_CLAMP 100
		// is raised to a floor of 1120, and a negative LINGER2 reads as -1.
		int readback;
	} cases[] = {
		{ "MAXSEG 87", TCP_MAXSEG, 87, -EINVAL, true, 0, 0 },
		{ "MAXSEG 88", TCP_MAXSEG, 88, 0, true, 0, 88 },
		{ "MAXSEG 32767", TCP_MAXSEG, 32767, 0, true, 0, 32767 },
		{ "MAXSEG 32768", TCP_MAXSEG, 32768, -EINVAL, true, 0, 0 },
		{ "NODELAY 5", TCP_NODELAY, 5, 0, true, 0, 1 },
		{ "NODELAY 0", TCP_NODELAY, 0, 0, true, 0, 0 },
		{ "CORK 1", TCP_CORK, 1, 0, true, 0, 1 },
		{ "CORK 0", TCP_CORK, 0, 0, true, 0, 0 },
		{ "KEEPIDLE 0", TCP_KEEPIDLE, 0, -EINVAL, true, 0, 7200 },
		{ "KEEPIDLE 32767", TCP_KEEPIDLE, 32767, 0, true, 0, 32767 },
		{ "KEEPIDLE 32768", TCP_KEEPIDLE, 32768, -EINVAL, true, 0, 7200 },
		{ "KEEPINTVL 1", TCP_KEEPINTVL, 1, 0, true, 0, 1 },
		{ "KEEPINTVL 32768", TCP_KEEPINTVL, 32768, -EINVAL, true, 0, 75 },
		{ "KEEPCNT 127", TCP_KEEPCNT, 127, 0, true, 0, 127 },
		{ "KEEPCNT 128", TCP_KEEPCNT, 128, -EINVAL, true, 0, 9 },
		{ "KEEPCNT 0", TCP_KEEPCNT, 0, -EINVAL, true, 0, 9 },
		{ "SYNCNT 127", TCP_SYNCNT, 127, 0, true, 0, 127 },
		{ "SYNCNT 128", TCP_SYNCNT, 128, -EINVAL, true, 0, 6 },
		{ "SYNCNT 0", TCP_SYNCNT, 0, -EINVAL, true, 0, 6 },
		{ "LINGER2 30", TCP_LINGER2, 30, 0, true, 0, 30 },
		{ "LINGER2 61 is the default", TCP_LINGER2, 61, 0, true, 0, 60 },
		{ "LINGER2 -5", TCP_LINGER2, -5, 0, true, 0, -1 },
		{ "DEFER_ACCEPT 5", TCP_DEFER_ACCEPT, 5, 0, true, 0, 7 },
		{ "DEFER_ACCEPT 1", TCP_DEFER_ACCEPT, 1, 0, true, 0, 1 },
		{ "DEFER_ACCEPT 0", TCP_DEFER_ACCEPT, 0, 0, true, 0, 0 },
		{ "DEFER_ACCEPT -3", TCP_DEFER_ACCEPT, -3, 0, true, 0, 0 },
		{ "DEFER_ACCEPT 100000", TCP_DEFER_ACCEPT, 100000, 0, true, 0, 29887 },
		{ "WINDOW_CLAMP 100", TCP_WINDOW_CLAMP, 100, 0, true, 0, 1120 },
		{ "WINDOW_CLAMP 5000", TCP_WINDOW_CLAMP, 5000, 0, true, 0, 5000 },
		{ "WINDOW_CLAMP 0 in CLOSE", TCP_WINDOW_CLAMP, 0, 0, true, 0, 0 },
		{ "INFO not settable", TCP_INFO, 1, -ENOPROTOOPT, false, 0, 0 },
		{ "QUICKACK 0", TCP_QUICKACK, 0, 0, true, 0, 0 },
		{ "QUICKACK 1", TCP_QUICKACK, 1, 0, true, 0, 1 },
		{ "THIN_LINEAR_TIMEOUTS 1", TCP_THIN_LINEAR_TIMEOUTS, 1, 0, true, 0, 1 },
		{ "THIN_LINEAR_TIMEOUTS 2", TCP_THIN_LINEAR_TIMEOUTS, 2, -EINVAL, true, 0, 0 },
		{ "THIN_DUPACK 1", TCP_THIN_DUPACK, 1, 0, true, 0, 1 },
		{ "THIN_DUPACK -1", TCP_THIN_DUPACK, -1, -EINVAL, true, 0, 0 },
		{ "USER_TIMEOUT 10000", TCP_USER_TIMEOUT, 10000, 0, true, 0, 10000 },
		{ "USER_TIMEOUT -1", TCP_USER_TIMEOUT, -1, -EINVAL, true, 0, 0 },
		{ "REPAIR_QUEUE outside repair", TCP_REPAIR_QUEUE, 1, -EPERM, true, -EINVAL, 0 },
		{ "TIMESTAMP outside repair", TCP_TIMESTAMP, 1, -EPERM, false, 0, 0 },
		{ "REPAIR_OPTIONS outside repair", TCP_REPAIR_OPTIONS, 0, -EINVAL, true, -ENOPROTOOPT, 0 },
		{ "QUEUE_SEQ without a queue", TCP_QUEUE_SEQ, 7, -EINVAL, true, -EINVAL, 0 },
		{ "FASTOPEN -1", TCP_FASTOPEN, -1, -EINVAL, true, 0, 0 },
		{ "FASTOPEN 16", TCP_FASTOPEN, 16, 0, true, 0, 16 },
		{ "NOTSENT_LOWAT 4096", TCP_NOTSENT_LOWAT, 4096, 0, true, 0, 4096 },
		{ "MD5SIG without key operations", TCP_MD5SIG, 0, -EINVAL, true, -ENOPROTOOPT, 0 },
		{ "CC_INFO not settable", TCP_CC_INFO, 1, -ENOPROTOOPT, false, 0, 0 },
		{ "unknown 15", 15, 1, -ENOPROTOOPT, true, -ENOPROTOOPT, 0 },
		{ "unknown 0", 0, 1, -ENOPROTOOPT, true, -ENOPROTOOPT, 0 },
		{ "unknown 27", 27, 1, -ENOPROTOOPT, true, -ENOPROTOOPT, 0 },
	};

	for (const auto &c : cases) {
		// A new sock for each row, because the readback after a refused set must be the default
		// and not what an earlier row stored.
		struct tbare_tcp f;
		int err, val;

		if (!so_tcp_up(t, &f, TCP_CLOSE))
			return;
		f.tp->mss_cache = 0; // no route yet: MAXSEG reads back the user's value
		err = set_int(f.sk, c.opt, c.val);
		KTEST_EXPECT_MSG(t, err == c.err, "%s: set %d, want %d", c.name, err, c.err);
		if (c.read) {
			err = get_int(f.sk, c.opt, &val);
			KTEST_EXPECT_MSG(t, err == c.get_err, "%s: get %d, want %d", c.name, err,
					 c.get_err);
			if (!c.get_err)
				KTEST_EXPECT_MSG(t, val == c.readback, "%s: value %d, want %d",
						 c.name, val, c.readback);
		}
		tbare_tcp_down(&f);
	}
}

// Length rules: a set shorter than an int is refused; a get copies at most 4 bytes of an
// integer answer (negative lengths count as huge) and reports the length it copied.
static void option_lengths(struct ktest *t)
{
	// Length 2 yields the first two bytes of the value, and length 0 succeeds while copying
	// nothing. Length -1 becomes a large unsigned number, so the limit of 4 applies.
	static const struct {
		int len_in;
		int err;
		int len_out;
	} get_cases[] = {
		{ 4, 0, 4 }, { 100, 0, 4 }, { 2, 0, 2 }, { 0, 0, 0 }, { -1, 0, 4 },
	};
	struct tbare_tcp f;
	u8 buf[8];

	if (!so_tcp_up(t, &f, TCP_CLOSE))
		return;
	// The value 5 is in range, so only the length can cause these refusals. A length above 4 is
	// accepted, and the stored 5 shows that the int was read as usual.
	KTEST_EXPECT_EQ(t, set_int(f.sk, TCP_KEEPCNT, 5, 3), -EINVAL);
	KTEST_EXPECT_EQ(t, set_int(f.sk, TCP_KEEPCNT, 5, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, set_int(f.sk, TCP_KEEPCNT, 5, 8), 0);
	KTEST_EXPECT_EQ(t, f.tp->keepalive_probes, 5);

	// Four different bytes, so that a short or shifted copy shows. The field is written directly
	// to keep the setter's limits out of the test.
	f.tp->window_clamp = 0x11223344;
	for (const auto &c : get_cases) {
		int len = c.len_in;

		// 0xee occurs nowhere in the value. The byte just after the reported length must still
		// hold it, and with at most 4 bytes copied that byte lies inside the 8-byte buffer.
		memset(buf, 0xee, sizeof(buf));
		KTEST_EXPECT_EQ(t, get_buf(f.sk, TCP_WINDOW_CLAMP, buf, &len), c.err);
		KTEST_EXPECT_MSG(t, len == c.len_out, "len %d in: %d out", c.len_in, len);
		KTEST_EXPECT_MSG(t, !memcmp(buf, &f.tp->window_clamp, (size_t)c.len_out),
				 "len %d: wrong bytes", c.len_in);
		KTEST_EXPECT_MSG(t, buf[c.len_out] == 0xee, "len %d: copied beyond", c.len_in);
	}
	tbare_tcp_down(&f);
}

// Buffers the caller cannot reach are refused with -EFAULT, and nothing changes.
static void unreachable_buffers_fault(struct ktest *t)
{
	struct tbare_tcp f;
	// 300 is a valid MAXSEG, so the address is the only reason left for a refusal.
	int val = 300, len = 4;
	mm_segment_t old = get_fs();

	if (!so_tcp_up(t, &f, TCP_CLOSE))
		return;
	// Under USER_DS the kernel addresses passed below fail the user-copy check. It is set
	// explicitly because the thread running the test may already have the wider limit.
	set_fs(USER_DS);
	KTEST_EXPECT_EQ(t, tcp_setsockopt(f.sk, SOL_TCP, TCP_MAXSEG, ktest_user_ptr((char *)&val),
					  sizeof(val)),
			-EFAULT);
	KTEST_EXPECT_EQ(t, tcp_setsockopt(f.sk, SOL_TCP, TCP_CONGESTION,
					  ktest_user_ptr((char *)"reno"), 4),
			-EFAULT);
	KTEST_EXPECT_EQ(t, tcp_getsockopt(f.sk, SOL_TCP, TCP_MAXSEG, ktest_user_ptr((char *)&val),
					  ktest_user_ptr(&len)),
			-EFAULT);
	set_fs(old);
	// Still the initial 0: the fault came before anything was stored.
	KTEST_EXPECT_EQ(t, f.tp->rx_opt.user_mss, 0);
	tbare_tcp_down(&f);
}

// Other levels belong to the address family's hooks.
static void other_levels_go_to_the_family(struct ktest *t)
{
	struct tbare_tcp f;
	int val = 1, len = 4;

	if (!so_tcp_up(t, &f, TCP_CLOSE))
		return;
	// -EDOM is the answer of the fixture's family hook, so getting it back shows that the call was
	// handed on and its result returned unchanged. The hook also records the level and option
	// name.
	KTEST_EXPECT_EQ(t, tcp_setsockopt(f.sk, SOL_IP, 3, ktest_user_ptr((char *)&val), 4), -EDOM);
	KTEST_EXPECT_EQ(t, tbare_af_level, SOL_IP);
	KTEST_EXPECT_EQ(t, tbare_af_optname, 3);
	// A different option number from the set above, so the record checked next cannot be left over
	// from that call.
	KTEST_EXPECT_EQ(t, get_buf(f.sk, 7, &val, &len, SOL_IP), -EDOM);
	KTEST_EXPECT_EQ(t, tbare_af_optname, 7);
	tbare_tcp_down(&f);
}

// Options whose answer changes with the connection state. The table of bounds runs in CLOSE; here
// the same sock is tried in ESTABLISHED and then moved to CLOSE by writing sk_state.
static void options_that_depend_on_state(struct ktest *t)
{
	struct tbare_tcp f;
	int val;

	if (!so_tcp_up(t, &f, TCP_ESTABLISHED))
		return;
	// Zero removes the clamp, which CLOSE accepts and a live connection refuses.
	KTEST_EXPECT_EQ(t, set_int(f.sk, TCP_WINDOW_CLAMP, 0), -EINVAL);
	// The state is checked before the queue: this gives -EPERM, while the same option in CLOSE
	// with no queue selected gives -EINVAL.
	KTEST_EXPECT_EQ(t, set_int(f.sk, TCP_QUEUE_SEQ, 5), -EPERM);
	KTEST_EXPECT_EQ(t, set_int(f.sk, TCP_FASTOPEN, 5), -EINVAL);

	// MAXSEG reads the current MSS once there is one, the user's value before.
	f.tp->rx_opt.user_mss = 1000;
	f.tp->mss_cache = 1448;
	KTEST_EXPECT_EQ(t, get_int(f.sk, TCP_MAXSEG, &val), 0);
	KTEST_EXPECT_EQ(t, val, 1448);
	// With no MSS cached, an established connection answers 0 and not the user's 1000. The
	// fallback to the user's value needs CLOSE, as the next step shows.
	f.tp->mss_cache = 0;
	KTEST_EXPECT_EQ(t, get_int(f.sk, TCP_MAXSEG, &val), 0);
	KTEST_EXPECT_EQ(t, val, 0);
	f.sk->sk_state = TCP_CLOSE;
	KTEST_EXPECT_EQ(t, get_int(f.sk, TCP_MAXSEG, &val), 0);
	KTEST_EXPECT_EQ(t, val, 1000);

	// Setting THIN_DUPACK turns early retransmit off.
	f.tp->do_early_retrans = 1;
	KTEST_EXPECT_EQ(t, set_int(f.sk, TCP_THIN_DUPACK, 1), 0);
	KTEST_EXPECT_EQ(t, f.tp->do_early_retrans, 0);
	tbare_tcp_down(&f);
}

// TCP_KEEPIDLE on a connection with keepalives on re-arms the timer for what is left of the
// new idle time.
static void keepidle_rearms_the_timer(struct ktest *t)
{
	struct tbare_tcp f;

	if (!so_tcp_up(t, &f, TCP_ESTABLISHED))
		return;
	sock_set_flag(f.sk, SOCK_KEEPOPEN);
	// Idle time counts from the more recent of these two stamps, so both must move back. With 4
	// seconds gone out of a new idle time of 10, the timer has to be due in 6.
	f.tp->rcv_tstamp = f.icsk->icsk_ack.lrcvtime = tcp_time_stamp - 4 * HZ;
	KTEST_EXPECT_EQ(t, set_int(f.sk, TCP_KEEPIDLE, 10), 0);
	KTEST_EXPECT(t, timer_pending(&f.sk->sk_timer));
	KTEST_EXPECT_LE(t, f.sk->sk_timer.expires - jiffies, tbare_slack(6UL * HZ));
	// The 5 ticks allow for time passing between the set and this line. They are added on the left
	// so that the unsigned comparison stays simple.
	KTEST_EXPECT_GE(t, f.sk->sk_timer.expires - jiffies + 5, 6UL * HZ);

	// Already idle longer than the new time: check now.
	f.tp->rcv_tstamp = f.icsk->icsk_ack.lrcvtime = tcp_time_stamp - 20 * HZ;
	KTEST_EXPECT_EQ(t, set_int(f.sk, TCP_KEEPIDLE, 10), 0);
	// Due at once: still pending for now (maybe a tick overdue, its softirq not yet run: the
	// difference is signed), put off briefly because it fired while the option held the
	// socket, or already run with its probe sent.
	KTEST_EXPECT(t, (long)(f.sk->sk_timer.expires - jiffies) <= (long)tbare_slack(HZ / 20) ||
				tbare_sent_count() == 1);
	// Stops a timer that may still be pending and drops a probe it may have sent. Otherwise the
	// check below that no timer is pending could see this one.
	sk_stop_timer(f.sk, &f.sk->sk_timer);
	skb_queue_purge(&tbare_sent);

	// Keepalives off: only the value changes.
	sock_reset_flag(f.sk, SOCK_KEEPOPEN);
	KTEST_EXPECT_EQ(t, set_int(f.sk, TCP_KEEPIDLE, 30), 0);
	KTEST_EXPECT(t, !timer_pending(&f.sk->sk_timer));
	// The option takes seconds, but the field holds jiffies.
	KTEST_EXPECT_EQ(t, f.tp->keepalive_time, 30u * HZ);
	tbare_tcp_down(&f);
}

// TCP_QUICKACK with a delayed ACK pending sends it now; an even value returns to interactive
// mode afterwards.
static void quickack_sends_pending_ack(struct ktest *t)
{
	// Both values must send the ACK; they differ in the mode left behind. The odd 1 leaves
	// pingpong at 0, and the even 2 sets it back to 1.
	static const struct {
		int val;
		u8 pingpong_after;
	} cases[] = { { 1, 0 }, { 2, 1 } };

	for (const auto &c : cases) {
		struct tbare_tcp f;
		struct tbare_seg seg;

		if (!so_tcp_up(t, &f, TCP_ESTABLISHED))
			return;
		// Starting in interactive mode makes the 0 expected for value 1 a real change. The pending
		// flag marks an ACK as owed, without which the option would have nothing to send.
		f.icsk->icsk_ack.pingpong = 1;
		f.icsk->icsk_ack.pending = ICSK_ACK_SCHED;
		KTEST_EXPECT_EQ(t, set_int(f.sk, TCP_QUICKACK, c.val), 0);
		KTEST_EXPECT_EQ(t, f.icsk->icsk_ack.pingpong, c.pingpong_after);
		KTEST_ASSERT(t, tbare_next_sent(&seg));
		KTEST_EXPECT_EQ(t, seg.flags, TCPHDR_ACK);
		tbare_tcp_down(&f);
	}
}

// Shows that the limit of LINGER2 is the fin_timeout setting and not a fixed 60 seconds.
static void linger2_follows_fin_timeout(struct ktest *t)
{
	struct tbare_tcp f;
	// The setting is global, so it is saved here and put back at the end. The early return below
	// comes before the change and needs no restore.
	int saved = sysctl_tcp_fin_timeout, val;

	if (!so_tcp_up(t, &f, TCP_CLOSE))
		return;
	sysctl_tcp_fin_timeout = 100 * HZ;
	// 61 was over the limit in the table of bounds, where the default is 60 seconds; with the
	// limit at 100 it is stored as given.
	KTEST_EXPECT_EQ(t, set_int(f.sk, TCP_LINGER2, 61), 0);
	KTEST_EXPECT_EQ(t, f.tp->linger2, 61 * HZ);
	KTEST_EXPECT_EQ(t, set_int(f.sk, TCP_LINGER2, 101), 0);
	// A value above the limit is stored as 0, meaning the default, so the get answers with the
	// current setting of 100.
	KTEST_EXPECT_EQ(t, f.tp->linger2, 0);
	KTEST_EXPECT_EQ(t, get_int(f.sk, TCP_LINGER2, &val), 0);
	KTEST_EXPECT_EQ(t, val, 100);
	sysctl_tcp_fin_timeout = saved;
	tbare_tcp_down(&f);
}

// Repair mode: privileged, only in CLOSE or ESTABLISHED; queue selection, sequence numbers,
// restored options with their bounds, the timestamp offset, and the window probe on leaving.
static void repair_mode(struct ktest *t)
{
	struct tbare_tcp f;
	struct tbare_seg seg;
	int val;

	if (!so_tcp_up(t, &f, TCP_SYN_SENT))
		return;
	// SYN_SENT is neither of the two permitted states, so even a valid value is refused.
	KTEST_EXPECT_EQ(t, set_int(f.sk, TCP_REPAIR, 1), -EPERM);
	f.sk->sk_state = TCP_CLOSE;
	KTEST_EXPECT_EQ(t, set_int(f.sk, TCP_REPAIR, 2), -EINVAL);
	KTEST_EXPECT_EQ(t, set_int(f.sk, TCP_REPAIR, 1), 0);
	KTEST_EXPECT_EQ(t, f.tp->repair, 1);
	// 2 is the forced form of address reuse, which lets a restored socket bind to an address and
	// port that still look taken. Leaving repair sets it back to 0.
	KTEST_EXPECT_EQ(t, f.sk->sk_reuse, 2);
	KTEST_EXPECT_EQ(t, get_int(f.sk, TCP_REPAIR, &val), 0);
	KTEST_EXPECT_EQ(t, val, 1);

	// Valid queue numbers run from 0 to 2, so these two values lie just outside the range at
	// either end.
	KTEST_EXPECT_EQ(t, set_int(f.sk, TCP_REPAIR_QUEUE, -1), -EINVAL);
	KTEST_EXPECT_EQ(t, set_int(f.sk, TCP_REPAIR_QUEUE, 3), -EINVAL);
	KTEST_EXPECT_EQ(t, set_int(f.sk, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE), 0);
	// The selected queue decides where the number goes: write_seq for the send queue here, rcv_nxt
	// for the receive queue further down.
	KTEST_EXPECT_EQ(t, set_int(f.sk, TCP_QUEUE_SEQ, 123456), 0);
	KTEST_EXPECT_EQ(t, f.tp->write_seq, 123456u);
	KTEST_EXPECT_EQ(t, get_int(f.sk, TCP_QUEUE_SEQ, &val), 0);
	KTEST_EXPECT_EQ(t, val, 123456);
	KTEST_EXPECT_EQ(t, set_int(f.sk, TCP_REPAIR_QUEUE, TCP_RECV_QUEUE), 0);
	KTEST_EXPECT_EQ(t, get_int(f.sk, TCP_REPAIR_QUEUE, &val), 0);
	KTEST_EXPECT_EQ(t, val, TCP_RECV_QUEUE);
	KTEST_EXPECT_EQ(t, set_int(f.sk, TCP_QUEUE_SEQ, 777), 0);
	KTEST_EXPECT_EQ(t, f.tp->rcv_nxt, 777u);

	// The clock sent in timestamps continues from the value given.
	KTEST_EXPECT_EQ(t, set_int(f.sk, TCP_TIMESTAMP, 1000000), 0);
	KTEST_EXPECT_EQ(t, get_int(f.sk, TCP_TIMESTAMP, &val), 0);
	// The clock keeps running from the given value, so up to 4 ticks may have passed by the time
	// it is read.
	KTEST_EXPECT(t, val - 1000000 >= 0 && val - 1000000 < 5);

	// MAXSEG in repair mode reads the restored clamp.
	f.tp->rx_opt.mss_clamp = 1234;
	KTEST_EXPECT_EQ(t, get_int(f.sk, TCP_MAXSEG, &val), 0);
	KTEST_EXPECT_EQ(t, val, 1234);

	// Restored options only on an established connection.
	struct tcp_repair_opt opts[2] = { { TCPOPT_MSS, 1400 }, { TCPOPT_TIMESTAMP, 0 } };
	mm_segment_t old = get_fs();

	set_fs(KERNEL_DS);
	// Repair is on, so it is the CLOSE state that gives -EPERM. Outside repair the same option
	// fails with -EINVAL.
	KTEST_EXPECT_EQ(t, tcp_setsockopt(f.sk, SOL_TCP, TCP_REPAIR_OPTIONS,
					  ktest_user_ptr((char *)opts), sizeof(opts)),
			-EPERM);
	set_fs(old);

	f.sk->sk_state = TCP_ESTABLISHED;
	// Sequence numbers can be set only in CLOSE, and being in repair mode does not lift that.
	KTEST_EXPECT_EQ(t, set_int(f.sk, TCP_QUEUE_SEQ, 5), -EPERM);
	KTEST_EXPECT_EQ(t, set_int(f.sk, TCP_REPAIR, 0), 0);
	KTEST_EXPECT_EQ(t, f.tp->repair, 0);
	KTEST_EXPECT_EQ(t, f.sk->sk_reuse, 0);
	// Leaving repair tells the peer the current window: a probe whose answer updates it.
	KTEST_ASSERT(t, tbare_next_sent(&seg));
	KTEST_EXPECT_EQ(t, seg.flags, TCPHDR_ACK);
	// One below the oldest unacknowledged byte, a number the peer has already acknowledged, so it
	// answers with an ACK that carries its window.
	KTEST_EXPECT_EQ(t, seg.seq, f.tp->snd_una - 1);
	// One behind rcv_nxt, here 776 against 777, so the peer's answer counts as newer than the last
	// window update and its window is taken.
	KTEST_EXPECT_EQ(t, f.tp->snd_wl1, f.tp->rcv_nxt - 1);
	KTEST_EXPECT_EQ(t, get_int(f.sk, TCP_REPAIR_QUEUE, &val), -EINVAL);
	tbare_tcp_down(&f);
}

// Each row restores a single option on a new established sock, then checks the result and the
// field that the option fills.
static void repair_options_applied(struct ktest *t)
{
	static const struct {
		const char *name;
		// For the window option the low 16 bits hold the send scale and the high 16 bits the
		// receive scale, so 7 | 9 << 16 is 0x90007. Either scale above 14 gives -EFBIG.
		struct tcp_repair_opt opt;
		int err;
	} cases[] = {
		{ "mss", { TCPOPT_MSS, 1400 }, 0 },
		{ "window 7/9", { TCPOPT_WINDOW, 7 | 9 << 16 }, 0 },
		{ "window send 15", { TCPOPT_WINDOW, 15 | 1 << 16 }, -EFBIG },
		{ "window receive 15", { TCPOPT_WINDOW, 1 | 15 << 16 }, -EFBIG },
		{ "sack", { TCPOPT_SACK_PERM, 0 }, 0 },
		{ "sack with value", { TCPOPT_SACK_PERM, 1 }, -EINVAL },
		{ "timestamps", { TCPOPT_TIMESTAMP, 0 }, 0 },
		{ "timestamps with value", { TCPOPT_TIMESTAMP, 1 }, -EINVAL },
		{ "unknown kind ignored", { 99, 5 }, 0 },
	};

	for (const auto &c : cases) {
		struct tbare_tcp f;
		mm_segment_t old = get_fs();
		// Room for one entry and 3 bytes more. Whole entries are consumed and the short rest is
		// ignored, so the good rows must still return 0.
		u8 buf[sizeof(struct tcp_repair_opt) + 3];
		int err;

		if (!so_tcp_up(t, &f, TCP_ESTABLISHED))
			return;
		// Set directly, which skips the permission check and the change to sk_reuse.
		f.tp->repair = 1;
		memcpy(buf, &c.opt, sizeof(c.opt));
		memset(buf + sizeof(c.opt), 0xff, 3); // a trailing piece shorter than an entry
		set_fs(KERNEL_DS);
		err = tcp_setsockopt(f.sk, SOL_TCP, TCP_REPAIR_OPTIONS, ktest_user_ptr((char *)buf),
				     sizeof(buf));
		set_fs(old);
		KTEST_EXPECT_MSG(t, err == c.err, "%s: %d, want %d", c.name, err, c.err);
		// The extra checks are tied to rows by name, so renaming a row means changing its string
		// here too, or its check no longer runs.
		if (!strcmp(c.name, "mss"))
			KTEST_EXPECT_EQ(t, f.tp->rx_opt.mss_clamp, 1400);
		if (!strcmp(c.name, "window 7/9")) {
			KTEST_EXPECT_EQ(t, f.tp->rx_opt.snd_wscale, 7);
			KTEST_EXPECT_EQ(t, f.tp->rx_opt.rcv_wscale, 9);
			KTEST_EXPECT_EQ(t, f.tp->rx_opt.wscale_ok, 1);
		}
		// Both scales are checked before scaling is marked as agreed, so a bad one in either half
		// leaves the flag at 0.
		if (c.err == -EFBIG)
			KTEST_EXPECT_EQ(t, f.tp->rx_opt.wscale_ok, 0);
		// Bit 0 stands for SACK, and the forward-acknowledgment setting adds bit 1, hence 3 or 1.
		if (!strcmp(c.name, "sack"))
			KTEST_EXPECT_EQ(t, f.tp->rx_opt.sack_ok, sysctl_tcp_fack ? 3 : 1);
		if (!strcmp(c.name, "timestamps"))
			KTEST_EXPECT_EQ(t, f.tp->rx_opt.tstamp_ok, 1);
		f.tp->repair = 0;
		tbare_tcp_down(&f);
	}
}

// The first set on a listener allocates the queue, and a later one changes only its limit. Before
// the first set there is no queue and the get answers 0.
static void fastopen_queue_made_once(struct ktest *t)
{
	struct tbare_tcp f;
	struct fastopen_queue *fq;
	int val;

	if (!so_tcp_up(t, &f, TCP_LISTEN))
		return;
	KTEST_EXPECT_EQ(t, get_int(f.sk, TCP_FASTOPEN, &val), 0);
	KTEST_EXPECT_EQ(t, val, 0);
	KTEST_EXPECT_EQ(t, set_int(f.sk, TCP_FASTOPEN, 5), 0);
	fq = f.icsk->icsk_accept_queue.fastopenq;
	KTEST_ASSERT(t, fq != nullptr);
	KTEST_EXPECT_EQ(t, fq->max_qlen, 5);
	// The destructor is installed along with the queue, since it is what frees the queue when the
	// sock goes away.
	KTEST_EXPECT(t, f.sk->sk_destruct == tcp_sock_destruct);
	KTEST_EXPECT_EQ(t, set_int(f.sk, TCP_FASTOPEN, 9), 0);
	// The same pointer as before: a second allocation would lose the first queue and whatever it
	// counts.
	KTEST_EXPECT(t, f.icsk->icsk_accept_queue.fastopenq == fq);
	KTEST_EXPECT_EQ(t, get_int(f.sk, TCP_FASTOPEN, &val), 0);
	KTEST_EXPECT_EQ(t, val, 9);
	tbare_tcp_down(&f);
}

// Echoes the ext mask it was given, so the test can see what the getter asks for, and returns the
// 8 bytes it filled as the length of the answer.
static size_t tbare_ca_get_info(struct sock *, u32 ext, int *, union tcp_cc_info *info)
{
	u32 *words = (u32 *)info;

	words[0] = ext;
	words[1] = 0xabcdef01;
	return 8;
}

// Not registered by name; the test points the sock at it directly. It is writable and shared,
// because the test removes get_info for a while.
static struct tcp_congestion_ops tbare_ca = {
	.get_info = tbare_ca_get_info,
	.name = "fxtcc",
};

static void congestion_name_and_info(struct ktest *t)
{
	struct tbare_tcp f;
	char name[32];
	u32 info[4];
	int len;

	if (!so_tcp_up(t, &f, TCP_CLOSE))
		return;
	f.icsk->icsk_ca_ops = &tbare_ca;

	len = sizeof(name);
	memset(name, 'z', sizeof(name));
	KTEST_EXPECT_EQ(t, get_buf(f.sk, TCP_CONGESTION, name, &len), 0);
	// The whole fixed-size name field is copied and reported, not just the five letters and their
	// terminator. The 'z' after it must survive.
	KTEST_EXPECT_EQ(t, len, TCP_CA_NAME_MAX);
	KTEST_EXPECT_STREQ(t, name, "fxtcc");
	KTEST_EXPECT_EQ(t, name[TCP_CA_NAME_MAX], 'z');
	len = 3;
	KTEST_EXPECT_EQ(t, get_buf(f.sk, TCP_CONGESTION, name, &len), 0);
	KTEST_EXPECT_EQ(t, len, 3);

	len = sizeof(info);
	memset(info, 0, sizeof(info));
	KTEST_EXPECT_EQ(t, get_buf(f.sk, TCP_CC_INFO, info, &len), 0);
	KTEST_EXPECT_EQ(t, len, 8);
	// The getter asks for every extension, so all bits of the mask are set.
	KTEST_EXPECT_EQ(t, info[0], ~0U);
	KTEST_EXPECT_EQ(t, info[1], 0xabcdef01u);

	// An algorithm without the hook is not an error: the get succeeds with length 0. The hook is
	// put back afterwards because the structure is static.
	tbare_ca.get_info = nullptr;
	len = sizeof(info);
	KTEST_EXPECT_EQ(t, get_buf(f.sk, TCP_CC_INFO, info, &len), 0);
	KTEST_EXPECT_EQ(t, len, 0);
	tbare_ca.get_info = tbare_ca_get_info;

	// Setting: an empty name is refused before any look-up; an unknown one is not found.
	mm_segment_t old = get_fs();

	set_fs(KERNEL_DS);
	KTEST_EXPECT_EQ(t, tcp_setsockopt(f.sk, SOL_TCP, TCP_CONGESTION,
					  ktest_user_ptr((char *)"fxtcc"), 0),
			-EINVAL);
	KTEST_EXPECT_EQ(t, tcp_setsockopt(f.sk, SOL_TCP, TCP_CONGESTION,
					  ktest_user_ptr((char *)"no-such-algorithm-at-all"), 24),
			-ENOENT);
	set_fs(old);
	// Neither refused set may replace the algorithm in use.
	KTEST_EXPECT(t, f.icsk->icsk_ca_ops == &tbare_ca);
	tbare_tcp_down(&f);
}

// Fills the sock's own fields, then checks the record built from them. Many values change unit on
// the way, so the numbers stored and expected often differ.
static void info_record_fields(struct ktest *t)
{
	struct tbare_tcp f;
	struct tcp_info info;

	if (!so_tcp_up(t, &f, TCP_ESTABLISHED))
		return;
	f.icsk->icsk_ca_state = TCP_CA_Recovery;
	f.icsk->icsk_retransmits = 2;
	f.icsk->icsk_probes_out = 3;
	f.icsk->icsk_backoff = 4;
	f.tp->rx_opt.tstamp_ok = 1;
	f.tp->rx_opt.sack_ok = 1;
	f.tp->rx_opt.wscale_ok = 1;
	f.tp->rx_opt.snd_wscale = 7;
	f.tp->rx_opt.rcv_wscale = 9;
	f.tp->ecn_flags = ECNF_OK | ECNF_SEEN;
	f.tp->syn_data_acked = 1;
	// In jiffies, while the record uses microseconds. At 4000 microseconds a tick, 50 becomes
	// 200000, and the 10 below becomes 40000.
	f.icsk->icsk_rto = 50;
	f.icsk->icsk_ack.ato = 10;
	f.tp->mss_cache = 1448;
	f.icsk->icsk_ack.rcv_mss = 1000;
	f.tp->packets_out = 11;
	f.tp->sacked_out = 2;
	f.tp->lost_out = 3;
	f.tp->retrans_out = 4;
	f.tp->fackets_out = 5;
	f.tp->lsndtime = tcp_time_stamp - 250;
	f.icsk->icsk_pmtu_cookie = 1500;
	// The smoothed round-trip time is stored times 8 and its deviation times 4, so the record must
	// show 12345 and 678.
	f.tp->srtt_us = 8 * 12345;
	f.tp->mdev_us = 4 * 678;
	f.tp->snd_ssthresh = 20;
	f.tp->snd_cwnd = 30;
	f.tp->advmss = 1460;
	// Stored times 8 as well, but in jiffies: 200 / 8 is 25 ticks, or 100000 microseconds.
	f.tp->rcv_rtt_est.rtt = 8 * 25;
	f.tp->rcvq_space.space = 29200;
	f.tp->total_retrans = 17;
	// All ones in 32 bits means no limit, and it must widen to all ones in the 64-bit record
	// field, not to 0xffffffff.
	f.sk->sk_pacing_rate = ~0U;
	f.sk->sk_max_pacing_rate = 1000000;
	// Both byte counts need more than 32 bits, so a counter cut short on the way would show.
	f.tp->bytes_acked = 0x100000002ULL;
	f.tp->bytes_received = 0x300000004ULL;

	tcp_get_info(f.sk, &info);
	KTEST_EXPECT_EQ(t, info.tcpi_state, TCP_ESTABLISHED);
	KTEST_EXPECT_EQ(t, info.tcpi_ca_state, TCP_CA_Recovery);
	KTEST_EXPECT_EQ(t, info.tcpi_retransmits, 2);
	KTEST_EXPECT_EQ(t, info.tcpi_probes, 3);
	KTEST_EXPECT_EQ(t, info.tcpi_backoff, 4);
	// All six low option bits: timestamps, SACK, window scaling, ECN, ECN seen, and data
	// acknowledged in the SYN.
	KTEST_EXPECT_EQ(t, info.tcpi_options, 0x3f);
	// The two scales are 4-bit fields sharing byte 6, with the send scale in the low half: 7 | 9
	// << 4 is 0x97.
	KTEST_EXPECT_EQ(t, ((const u8 *)&info)[6], 7 | 9 << 4);
	KTEST_EXPECT_EQ(t, info.tcpi_rto, 200000u);
	KTEST_EXPECT_EQ(t, info.tcpi_ato, 40000u);
	KTEST_EXPECT_EQ(t, info.tcpi_snd_mss, 1448u);
	KTEST_EXPECT_EQ(t, info.tcpi_rcv_mss, 1000u);
	KTEST_EXPECT_EQ(t, info.tcpi_unacked, 11u);
	KTEST_EXPECT_EQ(t, info.tcpi_sacked, 2u);
	KTEST_EXPECT_EQ(t, info.tcpi_lost, 3u);
	KTEST_EXPECT_EQ(t, info.tcpi_retrans, 4u);
	KTEST_EXPECT_EQ(t, info.tcpi_fackets, 5u);
	// 250 ticks of 4 ms are 1000 ms, with up to 100 ms allowed for the test itself to run.
	KTEST_EXPECT(t, info.tcpi_last_data_sent >= 1000 && info.tcpi_last_data_sent < 1100);
	KTEST_EXPECT_EQ(t, info.tcpi_last_ack_sent, 0u);
	KTEST_EXPECT_EQ(t, info.tcpi_pmtu, 1500u);
	KTEST_EXPECT_EQ(t, info.tcpi_rtt, 12345u);
	KTEST_EXPECT_EQ(t, info.tcpi_rttvar, 678u);
	KTEST_EXPECT_EQ(t, info.tcpi_snd_ssthresh, 20u);
	KTEST_EXPECT_EQ(t, info.tcpi_snd_cwnd, 30u);
	KTEST_EXPECT_EQ(t, info.tcpi_advmss, 1460u);
	// Not set above, so 3 is the value the fixture leaves in the sock.
	KTEST_EXPECT_EQ(t, info.tcpi_reordering, 3u);
	KTEST_EXPECT_EQ(t, info.tcpi_rcv_rtt, 100000u);
	KTEST_EXPECT_EQ(t, info.tcpi_rcv_space, 29200u);
	KTEST_EXPECT_EQ(t, info.tcpi_total_retrans, 17u);
	KTEST_EXPECT_EQ(t, info.tcpi_pacing_rate, ~0ULL);
	KTEST_EXPECT_EQ(t, info.tcpi_max_pacing_rate, 1000000ULL);
	KTEST_EXPECT_EQ(t, info.tcpi_bytes_acked, 0x100000002ULL);
	KTEST_EXPECT_EQ(t, info.tcpi_bytes_received, 0x300000004ULL);

	// No window scaling: the scale nibbles stay 0.
	f.tp->rx_opt.wscale_ok = 0;
	tcp_get_info(f.sk, &info);
	KTEST_EXPECT_EQ(t, ((const u8 *)&info)[6], 0);
	KTEST_EXPECT_EQ(t, info.tcpi_options & TCPI_OPT_WSCALE, 0);

	// A listener reports its accept backlog instead of segments.
	f.sk->sk_state = TCP_LISTEN;
	f.sk->sk_ack_backlog = 3;
	f.sk->sk_max_ack_backlog = 128;
	tcp_get_info(f.sk, &info);
	KTEST_EXPECT_EQ(t, info.tcpi_unacked, 3u);
	KTEST_EXPECT_EQ(t, info.tcpi_sacked, 128u);
	tbare_tcp_down(&f);
}

// TCP_INFO copies as much of the record as the caller asked for, up to the whole record.
static void info_option_truncates(struct ktest *t)
{
	// Lengths from nothing to more than the record is expected to need; buf is larger than all of
	// them, so the guard byte after the copy can be read.
	static const int lens[] = { 64, 136, 200, 0, 1 };
	struct tbare_tcp f;
	struct tcp_info want;
	u8 buf[256];

	if (!so_tcp_up(t, &f, TCP_ESTABLISHED))
		return;
	f.tp->snd_cwnd = 77;
	f.tp->bytes_received = 99;
	for (int l : lens) {
		int len = l;
		int expect = min(l, (int)sizeof(struct tcp_info));

		memset(buf, 0xcc, sizeof(buf));
		KTEST_EXPECT_EQ(t, get_buf(f.sk, TCP_INFO, buf, &len), 0);
		KTEST_EXPECT_MSG(t, len == expect, "asked %d: got length %d", l, len);
		// A second record, built directly, serves as the reference. The four times since the last
		// data and ACKs fill bytes 44 to 59, so the comparison below stops at 44 at the latest.
		tcp_get_info(f.sk, &want);
		// The time fields may move between the two reads; compare what cannot.
		KTEST_EXPECT_MSG(t, !memcmp(buf, &want, (size_t)min(expect, 44)), "asked %d", l);
		KTEST_EXPECT_MSG(t, buf[expect] == 0xcc, "asked %d: copied beyond", l);
		// With the whole record copied, the part after the time fields can be compared too. It
		// starts at byte 60 with the path MTU and runs to the end.
		if (expect == (int)sizeof(struct tcp_info))
			KTEST_EXPECT(t, !memcmp(buf + 60, (u8 *)&want + 60, sizeof(want) - 60));
	}
	tbare_tcp_down(&f);
}

// The order of the cases does not matter: each builds its own sock, and the two that alter shared
// data, the fin_timeout setting and the fixture algorithm, put it back.
KTEST_SUITE(tcp_sockopt, KTEST_CASE(options_bounds_and_round_trip), KTEST_CASE(option_lengths),
	    KTEST_CASE(unreachable_buffers_fault), KTEST_CASE(other_levels_go_to_the_family),
	    KTEST_CASE(options_that_depend_on_state), KTEST_CASE(keepidle_rearms_the_timer),
	    KTEST_CASE(quickack_sends_pending_ack), KTEST_CASE(linger2_follows_fin_timeout),
	    KTEST_CASE(repair_mode), KTEST_CASE(repair_options_applied),
	    KTEST_CASE(fastopen_queue_made_once), KTEST_CASE(congestion_name_and_info),
	    KTEST_CASE(info_record_fields), KTEST_CASE(info_option_truncates));
