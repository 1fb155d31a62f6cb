// Tree RCU: the two flavours' state, the node hierarchy through which CPUs report quiescent
// states, the grace-period threads, and the per-CPU callback lists with the waits built on them.
//
// A grace period begins when a flavour's gpnum is incremented under the root lock and ends when
// completed is set equal to it under the root lock; nodes see both transitions top-down, CPUs
// only through their leaf. gp_flags is written only under the root lock. A CPU's callback list
// is changed only by that CPU with interrupts disabled (and through the orphanage for a dead
// CPU, under orphan_lock). Wake-ups of a grace-period thread wait until all node locks are
// dropped.
#include "tree.h"
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/cpu.h>
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <norvo/sched.h>
#include <norvo/kthread.h>
#include <norvo/interrupt.h>
#include <norvo/hardirq.h>
#include <norvo/cpumask.h>
#include <norvo/smp.h>
#include <norvo/slab.h>
#include <norvo/jiffies.h>
#include <norvo/delay.h>
#include <norvo/init.h>
#include <norvo/notifier.h>
#include <norvo/moduleparam.h>
#include <norvo/irqflags.h>

#undef MODULE_PARAM_PREFIX
// The #undef and this definition must precede the module_param lines below, because the macro
// pastes the prefix into each name; blimit is then set as rcutree.blimit.
#define MODULE_PARAM_PREFIX "rcutree."

// ---- State ----

#define RCU_STATE_INITIALIZER(sname, sabbr, cr)                                        \
	{                                                                              \
		.level = { &sname##_state.node[0], &sname##_state.node[1] },           \
		.call = cr,                                                            \
		.fqs_state = RCU_GP_IDLE,                                              \
		.gpnum = 0UL - 300UL,                                                  \
		.completed = 0UL - 300UL,                                              \
		.orphan_lock = __RAW_SPIN_LOCK_UNLOCKED(sname##_state.orphan_lock),    \
		.orphan_nxttail = &sname##_state.orphan_nxtlist,                       \
		.orphan_donetail = &sname##_state.orphan_donelist,                     \
		.barrier_mutex = __MUTEX_INITIALIZER(sname##_state.barrier_mutex),     \
		.name = #sname,                                                        \
		.abbr = sabbr,                                                         \
	}

// Both counters start 300 below zero, so they wrap to 0 after 300 grace periods, and grace-period
// numbers must be ordered with ULONG_CMP_LT and ULONG_CMP_GE, not a plain less-than. The
// initialiser also stores pointers into the object itself (the level array and the orphan tails),
// so a copied rcu_state would still point at the original.
struct rcu_state rcu_sched_state = RCU_STATE_INITIALIZER(rcu_sched, 's', call_rcu_sched);
struct rcu_state rcu_bh_state = RCU_STATE_INITIALIZER(rcu_bh, 'b', call_rcu_bh);
DEFINE_PER_CPU(struct rcu_data, rcu_sched_data);
DEFINE_PER_CPU(struct rcu_data, rcu_bh_data);
LIST_HEAD(rcu_struct_flavors);

DEFINE_PER_CPU(unsigned long, rcu_qs_ctr);
DEFINE_PER_CPU(int, rcu_sched_qs_mask);

int rcu_num_lvls = RCU_NUM_LVLS;
int rcu_num_nodes = NUM_RCU_NODES;
// Nodes per level from the root down, followed by the CPU count: one root, two leaves, 32 CPUs.
// rcu_init_geometry refills it in the same layout when the boot-time values differ from the
// built-in ones.
static int num_rcu_lvl[RCU_MAX_LVLS + 1] = { 1, 2, 32, 0, 0 };

int rcu_fanout_leaf = RCU_FANOUT_LEAF;
module_param(rcu_fanout_leaf, int, 0444);
int kthread_prio;
module_param(kthread_prio, int, 0644);
long blimit = 10;
module_param(blimit, long, 0444);
// Queue growth that counts as an overload. __call_rcu_core lifts the batch limit after this many
// new callbacks, and rcu_do_batch restores it only once the queue is down to qlowmark, so the
// limit does not flap around one threshold.
long qhimark = 10000;
module_param(qhimark, long, 0444);
long qlowmark = 100;
module_param(qlowmark, long, 0444);
// ULONG_MAX means "not set on the command line"; rcu_init_geometry replaces it with a delay scaled
// by the CPU count. The grace-period thread later clamps whatever it finds to HZ.
unsigned long jiffies_till_first_fqs = ULONG_MAX;
module_param(jiffies_till_first_fqs, ulong, 0644);
unsigned long jiffies_till_next_fqs = ULONG_MAX;
module_param(jiffies_till_next_fqs, ulong, 0644);
unsigned long jiffies_till_sched_qs = HZ / 20;
module_param(jiffies_till_sched_qs, ulong, 0644);

int rcu_scheduler_active;
int rcu_scheduler_fully_active;
unsigned long rcutorture_testseq;
unsigned long rcutorture_vernum;

// rcu_init_one hands the current bit to a flavour and shifts it left, so rcu_bh, set up first,
// gets 1 and rcu_sched gets 2. Being a u8, it has room for eight flavours.
static u8 rcu_next_flavor_mask = 1;


bool rcu_gp_in_progress(struct rcu_state *rsp)
{
	// Without the root lock the answer can be out of date by the time it is used; callers that act
	// on it either hold that lock or check again under it.
	return READ_ONCE(rsp->completed) != READ_ONCE(rsp->gpnum);
}

// ---- Quiescent states ----

void rcu_sched_qs(void)
{
	// This only records the quiescent state on this CPU. The softirq carries it to the leaf later,
	// through rcu_check_quiescent_state.
	if (!__this_cpu_read(rcu_sched_data.passed_quiesce))
		__this_cpu_write(rcu_sched_data.passed_quiesce, true);
}

void rcu_bh_qs(void)
{
	if (!__this_cpu_read(rcu_bh_data.passed_quiesce))
		__this_cpu_write(rcu_bh_data.passed_quiesce, true);
}

// A pass through idle of zero length: the forcing scan sees the dyntick counter moved by 2.
void rcu_momentary_dyntick_idle(void)
{
	int resched_mask = raw_cpu_read(rcu_sched_qs_mask);
	struct rcu_state *rsp;

	// The mask is cleared before the flavours are examined, so a request that arrives during the
	// loop stays set for the next call instead of being wiped out unseen.
	raw_cpu_write(rcu_sched_qs_mask, 0);
	for_each_rcu_flavor(rsp) {
		struct rcu_data *rdp = raw_cpu_ptr(rsp->rda);

		if (!(resched_mask & rsp->flavor_mask))
			continue;
		smp_mb(); // The flavour bit is read before the completed it was set for.
		// cond_resched_completed is compared with the leaf's completed number; if they differ, the
		// grace period the request was made for is over and no counter needs moving for it.
		if (READ_ONCE(rdp->mynode->completed) != READ_ONCE(rdp->cond_resched_completed))
			continue;
		smp_mb__before_atomic();
		// Adding 2 keeps the low bit, which says whether the CPU is idle: 5 becomes 7, still odd
		// and so still busy, yet different from any earlier snapshot. The counter is shared by all
		// flavours of this CPU, so one addition serves them all and the loop can stop.
		atomic_add(2, &rdp->dynticks->dynticks);
		smp_mb__after_atomic();
		break;
	}
}

// The callback list is one chain from nxtlist cut into segments by nxttail, where nxttail[i] is
// the address of the next pointer that ends segment i. A segment is empty when its tail equals the
// one before it; the done segment is empty when its tail is still &nxtlist. A NULL tail means the
// list has not been set up yet.
static bool cpu_has_callbacks_ready_to_invoke(struct rcu_data *rdp)
{
	return rdp->nxttail[RCU_DONE_TAIL] != NULL && &rdp->nxtlist != rdp->nxttail[RCU_DONE_TAIL];
}

notrace void rcu_note_context_switch(void)
{
	rcu_note_context_switch_inline();
}

void rcu_all_qs(void)
{
	if (unlikely(raw_cpu_read(rcu_sched_qs_mask))) {
		unsigned long flags;

		// The mask is consumed and the dynticks counter moved as one step on one CPU; with
		// interrupts on, the task could be moved between the two.
		local_irq_save(flags);
		rcu_momentary_dyntick_idle();
		local_irq_restore(flags);
	}
	// This one increment is evidence for every flavour: each rdp compares the counter with its own
	// rcu_qs_ctr_snap, so no per-flavour flag has to be written here.
	this_cpu_inc(rcu_qs_ctr);
}

// ---- Starting and noting grace periods ----

void rcu_gp_kthread_wake(struct rcu_state *rsp)
{
	// The thread needs no wake-up from itself, since it re-reads gp_flags before it sleeps. Before
	// rcu_spawn_gp_kthread the pointer is NULL and there is nobody to wake.
	struct task_struct *t = READ_ONCE(rsp->gp_kthread);

	if (current == t || !READ_ONCE(rsp->gp_flags) || !t)
		return;
	// The thread may still be asleep from its creation (see rcu_spawn_gp_kthread); once it runs,
	// this wakes it from its wait on gp_wq, which re-checks gp_flags.
	wake_up_process(t);
}

// The grace-period number that callbacks queued now may wait for.
static unsigned long rcu_cbs_completed(struct rcu_state *rsp, struct rcu_node *rnp)
{
	// A non-root node may not yet show a grace period that has already started.
	if (rcu_get_root(rsp) == rnp && rnp->gpnum == rnp->completed)
		return rnp->completed + 1;
	// A running grace period may have begun before the callback was queued, so it proves nothing
	// about readers that started since; the one after it does. With completed 10 and gpnum 11 the
	// answer is 12, while an idle root at 10 and 10 gives 11.
	return rnp->completed + 2;
}

// True only when no grace period is running and there is work for a new one. It reads this CPU's
// list without a lock of its own, so call it on the owning CPU with interrupts disabled.
static bool cpu_needs_another_gp(struct rcu_state *rsp, struct rcu_data *rdp)
{
	struct rcu_node *root = rcu_get_root(rsp);

	if (rcu_gp_in_progress(rsp))
		return false;
	// Two slots are enough because a request is for completed + 1 or completed + 2, which differ
	// in their low bit. With completed 10, number 11 uses slot 1 and number 12 uses slot 0.
	if (root->need_future_gp[(READ_ONCE(root->completed) + 1) & 0x1])
		return true;
	if (!rdp->nxttail[RCU_NEXT_TAIL])
		return false;
	// A non-NULL pointer here means the last segment holds callbacks that have no grace-period
	// number yet.
	if (*rdp->nxttail[RCU_NEXT_READY_TAIL])
		return true;
	// These segments have numbers. One that is non-empty and numbered beyond completed waits for a
	// grace period that has not started, since none is in progress at this point.
	for (int i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++)
		if (rdp->nxttail[i - 1] != rdp->nxttail[i] &&
		    ULONG_CMP_LT(READ_ONCE(rsp->completed), rdp->nxtcompleted[i]))
			return true;
	return false;
}

// Root lock held.
static bool rcu_start_gp_advanced(struct rcu_state *rsp, struct rcu_node *, struct rcu_data *rdp)
{
	// Before the thread exists the request is dropped, not queued. Nothing is lost: the callbacks
	// stay on their list and a later tick or softirq asks again.
	if (!rsp->gp_kthread || !cpu_needs_another_gp(rsp, rdp))
		return false;
	WRITE_ONCE(rsp->gp_flags, RCU_GP_FLAG_INIT);
	return true;
}

// Root lock held; the caller wakes the thread after dropping its locks when this returns true.
static bool rcu_start_gp(struct rcu_state *rsp)
{
	struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
	struct rcu_node *rnp = rcu_get_root(rsp);
	bool ret = false;

	// Advancing comes first so that callbacks covered by a finished grace period move to the done
	// segment and do not ask for another one. Each call stands to the left of the ||, so both run
	// whatever ret already is.
	ret = rcu_advance_cbs(rsp, rnp, rdp) || ret;
	ret = rcu_start_gp_advanced(rsp, rnp, rdp) || ret;
	return ret;
}

// rnp's lock held.
static bool rcu_start_future_gp(struct rcu_node *rnp, struct rcu_data *rdp)
{
	struct rcu_state *rsp = rdp->rsp;
	struct rcu_node *rnp_root = rcu_get_root(rsp);
	unsigned long c = rcu_cbs_completed(rsp, rnp);
	bool ret = false;

	// Somebody has already asked this node for grace period c, and one request serves every
	// callback that waits for it.
	if (rnp->need_future_gp[c & 0x1])
		return false;
	// With a grace period under way, nothing can be started now. The need is noted in this node
	// and no wake-up is asked for. The root's numbers are read without its lock, so the idle case
	// is settled again below.
	if (rnp->gpnum != rnp->completed || READ_ONCE(rnp_root->gpnum) != READ_ONCE(rnp_root->completed)) {
		rnp->need_future_gp[c & 0x1]++;
		return false;
	}
	// Locks nest from leaf to root. When rnp is the root its lock is already held, and taking it
	// again would deadlock.
	if (rnp != rnp_root)
		raw_spin_lock(&rnp_root->lock);
	// Under the root lock the answer can be one grace period earlier. A leaf with completed 10
	// yields 12 because it may lag, but an idle root at 10 yields 11, so segments numbered 12 are
	// lowered to 11 and their callbacks wait for one grace period less.
	c = rcu_cbs_completed(rsp, rnp_root);
	for (int i = RCU_DONE_TAIL; i < RCU_NEXT_TAIL; i++)
		if (ULONG_CMP_LT(c, rdp->nxtcompleted[i]))
			rdp->nxtcompleted[i] = c;
	if (!rnp_root->need_future_gp[c & 0x1]) {
		rnp_root->need_future_gp[c & 0x1]++;
		// If a grace period began before the root lock was taken, the note just made in
		// need_future_gp is enough: cpu_needs_another_gp finds it once that one has ended.
		if (rnp_root->gpnum == rnp_root->completed)
			ret = rcu_start_gp_advanced(rsp, rnp_root, rdp);
	}
	if (rnp != rnp_root)
		raw_spin_unlock(&rnp_root->lock);
	return ret;
}

// Gives the unnumbered callbacks at the end of the list the earliest grace-period number that is
// sure to cover them. Returns true when the caller must wake the grace-period thread after
// dropping its locks. Needs rnp's lock and must run on the CPU that owns rdp, or on that CPU's
// behalf.
bool rcu_accelerate_cbs(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp)
{
	int i, j;

	if (!rdp->nxttail[RCU_NEXT_TAIL] || !*rdp->nxttail[RCU_DONE_TAIL])
		return false;
	unsigned long c = rcu_cbs_completed(rsp, rnp);
	// Walks back over segments that are empty or whose number is not before c, as those can take
	// the newer callbacks without delaying their own. Say the wait segment has 11, the next-ready
	// segment is empty, the last one holds new callbacks and c is 12: the scan stops at the wait
	// segment and the merge starts at next-ready.
	for (i = RCU_NEXT_TAIL - 1; i > RCU_DONE_TAIL; i--)
		if (rdp->nxttail[i] != rdp->nxttail[i - 1] && !ULONG_CMP_GE(rdp->nxtcompleted[i], c))
			break;
	// i is now the segment the scan stopped at (0 if it did not stop): merge from i + 1. With
	// nothing queued after it there is nothing to assign, and recording a need for grace period
	// c would only start one that no callback waits for.
	if (!*rdp->nxttail[i] || ++i >= RCU_NEXT_TAIL)
		return false;
	// Every segment from i on now ends at the end of the list, so segment i holds all the merged
	// callbacks and those after it are empty. If next-ready itself holds a number before c, the
	// code has returned above and the new callbacks stay unnumbered until a segment frees up.
	for (j = i; j < RCU_NEXT_TAIL; j++) {
		rdp->nxttail[j] = rdp->nxttail[RCU_NEXT_TAIL];
		rdp->nxtcompleted[j] = c;
	}
	return rcu_start_future_gp(rnp, rdp);
}

bool rcu_advance_cbs(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp)
{
	int i, j;

	if (!rdp->nxttail[RCU_NEXT_TAIL] || !*rdp->nxttail[RCU_DONE_TAIL])
		return false;
	// Segments whose number has been reached join the done segment simply by moving its tail. With
	// completed 11, a wait segment at 11 is taken and a next-ready segment at 12 ends the loop
	// with i at 2.
	for (i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++) {
		if (ULONG_CMP_LT(rnp->completed, rdp->nxtcompleted[i]))
			break;
		rdp->nxttail[RCU_DONE_TAIL] = rdp->nxttail[i];
	}
	// The tails just passed would otherwise lie behind the done tail and break the rule that tails
	// follow the order of the chain.
	for (j = RCU_WAIT_TAIL; j < i; j++)
		rdp->nxttail[j] = rdp->nxttail[RCU_DONE_TAIL];
	// Slides the remaining segments down over the emptied ones. In the example above, 12 moves
	// from next-ready to wait, and next-ready becomes empty because its tail now equals the one
	// before it.
	for (j = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++, j++) {
		if (rdp->nxttail[j] == rdp->nxttail[RCU_NEXT_TAIL])
			break;
		rdp->nxttail[j] = rdp->nxttail[i];
		rdp->nxtcompleted[j] = rdp->nxtcompleted[i];
	}
	// Sliding may have freed a segment, so callbacks that had no number can get one now.
	return rcu_accelerate_cbs(rsp, rnp, rdp);
}

// Leaf lock held.
static bool __note_gp_changes(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp)
{
	bool ret;

	// The end of the old grace period is handled before the start of a new one, as a CPU may learn
	// of both at once. gpwrap forces both halves even where the numbers happen to match.
	if (rdp->completed != rnp->completed || unlikely(READ_ONCE(rdp->gpwrap))) {
		ret = rcu_advance_cbs(rsp, rnp, rdp);
		rdp->completed = rnp->completed;
	} else {
		ret = rcu_accelerate_cbs(rsp, rnp, rdp);
	}
	if (rdp->gpnum != rnp->gpnum || unlikely(READ_ONCE(rdp->gpwrap))) {
		rdp->gpnum = rnp->gpnum;
		rdp->passed_quiesce = false;
		// Taking the snapshot and clearing passed_quiesce discards quiescent states from before
		// this CPU noticed the grace period; counting them could end it while an older reader is
		// still running.
		rdp->rcu_qs_ctr_snap = __this_cpu_read(rcu_qs_ctr);
		// The CPU owes a report only if its leaf still waits for it. One that came online during
		// the grace period is not in qsmask and owes nothing.
		rdp->qs_pending = !!(rnp->qsmask & rdp->grpmask);
		WRITE_ONCE(rdp->gpwrap, false);
	}
	return ret;
}

void note_gp_changes(struct rcu_state *rsp, struct rcu_data *rdp)
{
	unsigned long flags;
	struct rcu_node *rnp;
	bool needwake;

	local_irq_save(flags);
	rnp = rdp->mynode;
	// The first test runs without the lock and keeps the usual case cheap. Failing to get the lock
	// is harmless: the numbers still differ, so __rcu_pending raises the softirq again on a later
	// tick.
	if ((rdp->gpnum == READ_ONCE(rnp->gpnum) && rdp->completed == READ_ONCE(rnp->completed) &&
	     !unlikely(READ_ONCE(rdp->gpwrap))) ||
	    !raw_spin_trylock(&rnp->lock)) {
		local_irq_restore(flags);
		return;
	}
	needwake = __note_gp_changes(rsp, rnp, rdp);
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	if (needwake)
		rcu_gp_kthread_wake(rsp);
}

// ---- Reporting quiescent states ----

// rnp's lock held; released on return.
void rcu_report_qs_rnp(unsigned long mask, struct rcu_state *rsp, struct rcu_node *rnp,
		       unsigned long gps, unsigned long flags)
{
	struct rcu_node *rnp_c;

	// Clears bits at this node and climbs only when the node has become empty. If CPU 17 is the
	// last one its leaf (CPUs 16 to 31) waits for, mask 0x2 empties the leaf, and the leaf's own
	// bit is then cleared in the parent.
	for (;;) {
		// The child's lock is dropped before the parent's is taken, so another CPU may have
		// reported the same bits or the grace period may have changed in between. The gps number
		// catches the latter; without it a late report could clear a bit that belongs to the next
		// grace period.
		if (!(rnp->qsmask & mask) || rnp->gpnum != gps) {
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			return;
		}
		rnp->qsmask &= ~mask;
		if (rnp->qsmask) {
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			return;
		}
		mask = rnp->grpmask;
		if (!rnp->parent)
			break;
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		rnp_c = rnp;
		rnp = rnp->parent;
		raw_spin_lock_irqsave(&rnp->lock, flags);
		// The child must stay empty here, since the parent still waits for its bit and no new
		// grace period can refill the mask.
		WARN_ON_ONCE(rnp_c->qsmask);
	}
	// The root's last bit is gone: the grace-period thread ends the grace period. Its wait ends
	// on an empty root mask, not only on gp_flags, which are usually 0 here; the filter in
	// rcu_gp_kthread_wake would then leave the end to the next forcing time-out, which never
	// comes while no tick runs.
	WARN_ON_ONCE(!rcu_gp_in_progress(rsp));
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	struct task_struct *t = READ_ONCE(rsp->gp_kthread);
	if (t && t != current)
		wake_up_process(t);
}

static void rcu_report_qs_rdp(int, struct rcu_state *rsp, struct rcu_data *rdp)
{
	unsigned long flags;
	struct rcu_node *rnp = rdp->mynode;
	bool needwake;

	raw_spin_lock_irqsave(&rnp->lock, flags);
	if ((!rdp->passed_quiesce && rdp->rcu_qs_ctr_snap == __this_cpu_read(rcu_qs_ctr)) ||
	    rdp->gpnum != rnp->gpnum || rnp->completed == rnp->gpnum || rdp->gpwrap) {
		// The quiescent state predates this grace period: look again.
		rdp->passed_quiesce = false;
		rdp->rcu_qs_ctr_snap = __this_cpu_read(rcu_qs_ctr);
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	unsigned long mask = rdp->grpmask;
	// The leaf no longer waits for this CPU, for instance because a forcing scan reported on its
	// behalf.
	if (!(rnp->qsmask & mask)) {
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	rdp->qs_pending = false;
	// This has to come before the report, which releases the lock. Until this CPU's bit is cleared
	// the grace period cannot end, so the leaf's numbers are steady while the callbacks are
	// assigned.
	needwake = rcu_accelerate_cbs(rsp, rnp, rdp);
	rcu_report_qs_rnp(mask, rsp, rnp, rnp->gpnum, flags);
	if (needwake)
		rcu_gp_kthread_wake(rsp);
}

static void rcu_check_quiescent_state(struct rcu_state *rsp, struct rcu_data *rdp)
{
	note_gp_changes(rsp, rdp);
	if (!rdp->qs_pending)
		return;
	// Either kind of evidence will do: the flag set by the flavour's own hook, or a move of
	// rcu_qs_ctr made by rcu_all_qs. rcu_report_qs_rdp repeats the test under the leaf lock, where
	// the grace-period number can be checked as well.
	if (!rdp->passed_quiesce && rdp->rcu_qs_ctr_snap == __this_cpu_read(rcu_qs_ctr))
		return;
	rcu_report_qs_rdp(rdp->cpu, rsp, rdp);
}

// ---- The grace-period thread ----

// A reschedule point that counts as a quiescent state when no reschedule took place.
static void rcu_cond_resched_qs(void)
{
	if (!cond_resched())
		rcu_all_qs();
}

static bool rcu_gp_init(struct rcu_state *rsp)
{
	struct rcu_data *rdp;
	struct rcu_node *rnp = rcu_get_root(rsp);

	WRITE_ONCE(rsp->gp_activity, jiffies);
	raw_spin_lock_irq(&rnp->lock);
	// The thread can wake without a request, so the flag is checked under the root lock and false
	// sends the caller back to waiting.
	if (!READ_ONCE(rsp->gp_flags)) {
		raw_spin_unlock_irq(&rnp->lock);
		return false;
	}
	WRITE_ONCE(rsp->gp_flags, 0);
	if (WARN_ON_ONCE(rcu_gp_in_progress(rsp))) {
		raw_spin_unlock_irq(&rnp->lock);
		return false;
	}
	// The stall times are set before the new gpnum is published. With the release store, a CPU
	// that reads the new number with acquire ordering does not pair it with the previous grace
	// period's deadline.
	record_gp_stall_check_time(rsp);
	smp_store_release(&rsp->gpnum, rsp->gpnum + 1);
	raw_spin_unlock_irq(&rnp->lock);

	// Fold in the CPUs that came or went since the last grace period.
	rcu_for_each_leaf_node(rsp, rnp) {
		raw_spin_lock_irq(&rnp->lock);
		// Hot-plug changes only qsmaskinitnext, at any moment. Copying it here, before any mask is
		// armed, fixes the set of CPUs this grace period waits for.
		if (rnp->qsmaskinit == rnp->qsmaskinitnext) {
			raw_spin_unlock_irq(&rnp->lock);
			continue;
		}
		unsigned long oldmask = rnp->qsmaskinit;
		rnp->qsmaskinit = rnp->qsmaskinitnext;
		// The ancestors care only whether the leaf has any CPU at all, so a change from 0x3 to 0x1
		// ends here, while 0x1 to 0 or 0 to 0x1 has to be passed up.
		if (!oldmask != !rnp->qsmaskinit) {
			unsigned long mask = rnp->grpmask;
			bool online = !oldmask;
			for (struct rcu_node *rnp_up = rnp->parent; rnp_up; rnp_up = rnp_up->parent) {
				raw_spin_lock(&rnp_up->lock);
				unsigned long was = rnp_up->qsmaskinit;
				if (online) {
					rnp_up->qsmaskinit |= mask;
				} else {
					rnp_up->qsmaskinit &= ~mask;
					// The ancestor's live mask is cleared too, so that it holds no bit for a
					// subtree without CPUs, which would never report.
					rnp_up->qsmask &= ~mask;
				}
				raw_spin_unlock(&rnp_up->lock);
				// Stop where the ancestor's own membership does not change.
				if (online ? was : rnp_up->qsmaskinit)
					break;
				mask = rnp_up->grpmask;
			}
		}
		raw_spin_unlock_irq(&rnp->lock);
	}

	// Parents are armed before their children. Once a leaf shows the new gpnum its CPUs may report
	// at once, and that report must find every ancestor's qsmask already filled in.
	rcu_for_each_node_breadth_first(rsp, rnp) {
		raw_spin_lock_irq(&rnp->lock);
		rdp = this_cpu_ptr(rsp->rda);
		WARN_ON_ONCE(rnp->qsmask);
		rnp->qsmask = rnp->qsmaskinit;
		WRITE_ONCE(rnp->gpnum, rsp->gpnum);
		if (WARN_ON_ONCE(rnp->completed != rsp->completed))
			WRITE_ONCE(rnp->completed, rsp->completed);
		// The thread's own CPU learns of the grace period here, as the leaf lock is already held.
		// The result is dropped because the thread needs no wake-up from itself.
		if (rnp == rdp->mynode)
			(void)__note_gp_changes(rsp, rnp, rdp);
		raw_spin_unlock_irq(&rnp->lock);
		rcu_cond_resched_qs();
		WRITE_ONCE(rsp->gp_activity, jiffies);
	}
	return true;
}

static int force_qs_rnp(struct rcu_state *rsp,
			int (*f)(struct rcu_data *rdp, bool *isidle, unsigned long *maxj),
			bool *isidle, unsigned long *maxj);

static void rcu_gp_fqs(struct rcu_state *rsp)
{
	bool isidle = false;
	unsigned long maxj;
	struct rcu_node *rnp = rcu_get_root(rsp);

	WRITE_ONCE(rsp->gp_activity, jiffies);
	rsp->n_force_qs++;
	// The first pass only records each CPU's dynticks counter, counting those it finds idle; later
	// passes compare against that record. fqs_state therefore has to go back to RCU_SAVE_DYNTICK
	// for each grace period.
	if (rsp->fqs_state == RCU_SAVE_DYNTICK) {
		force_qs_rnp(rsp, dyntick_save_progress_counter, &isidle, &maxj);
		rsp->fqs_state = RCU_FORCE_QS;
	} else {
		force_qs_rnp(rsp, rcu_implicit_dynticks_qs, &isidle, &maxj);
	}
	if (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) {
		raw_spin_lock_irq(&rnp->lock);
		// The flag is cleared after the scan, so requests made meanwhile are absorbed by it.
		// Writing back the other bits keeps anything else that is set in gp_flags.
		WRITE_ONCE(rsp->gp_flags, READ_ONCE(rsp->gp_flags) & ~RCU_GP_FLAG_FQS);
		raw_spin_unlock_irq(&rnp->lock);
	}
}

static void rcu_gp_cleanup(struct rcu_state *rsp)
{
	unsigned long gp_duration;
	bool needgp = false;
	struct rcu_data *rdp;
	struct rcu_node *rnp = rcu_get_root(rsp);

	WRITE_ONCE(rsp->gp_activity, jiffies);
	raw_spin_lock_irq(&rnp->lock);
	gp_duration = jiffies - rsp->gp_start;
	if (gp_duration > rsp->gp_max)
		rsp->gp_max = gp_duration;
	raw_spin_unlock_irq(&rnp->lock);

	// Every node shows the end before rsp->completed does. Until that last store
	// rcu_gp_in_progress stays true, so no new grace period can be requested while some nodes
	// still carry the old number.
	rcu_for_each_node_breadth_first(rsp, rnp) {
		raw_spin_lock_irq(&rnp->lock);
		WARN_ON_ONCE(rnp->qsmask);
		WRITE_ONCE(rnp->completed, rsp->gpnum);
		rdp = this_cpu_ptr(rsp->rda);
		if (rnp == rdp->mynode)
			needgp = __note_gp_changes(rsp, rnp, rdp) || needgp;
		// The slot is shared by all numbers with the same low bit. When 11 ends, slot 1 is emptied
		// so that it can stand for 13.
		rnp->need_future_gp[rnp->completed & 0x1] = 0;
		raw_spin_unlock_irq(&rnp->lock);
		rcu_cond_resched_qs();
		WRITE_ONCE(rsp->gp_activity, jiffies);
	}
	rnp = rcu_get_root(rsp);
	raw_spin_lock_irq(&rnp->lock);
	WRITE_ONCE(rsp->completed, rsp->gpnum);
	rsp->fqs_state = RCU_GP_IDLE;
	rdp = this_cpu_ptr(rsp->rda);
	needgp = rcu_advance_cbs(rsp, rnp, rdp) || needgp;
	// No wake-up follows, because this is the thread itself: it sees the flag on its next pass
	// through rcu_gp_wait.
	if (needgp || cpu_needs_another_gp(rsp, rdp))
		WRITE_ONCE(rsp->gp_flags, RCU_GP_FLAG_INIT);
	raw_spin_unlock_irq(&rnp->lock);
	// Callbacks of this CPU that became ready run from the softirq.
	if (cpu_has_callbacks_ready_to_invoke(rdp))
		invoke_rcu_core();
}

// Interruptible wait on the thread's queue for at most `timeout' jiffies (or without limit).
static short rcu_gp_wait(struct rcu_state *rsp, short mask, long timeout, bool *timed_out)
{
	DEFINE_WAIT(wait);
	struct rcu_node *root = rcu_get_root(rsp);
	short flags;

	*timed_out = false;
	WRITE_ONCE(rsp->gp_wait_end, jiffies + (unsigned long)timeout);
	WRITE_ONCE(rsp->gp_wait_timed, timeout != MAX_SCHEDULE_TIMEOUT);
	for (;;) {
		// The task state is set before the condition is read. A wake-up that falls between the
		// check and schedule_timeout then makes the sleep return at once instead of being lost.
		prepare_to_wait(&rsp->gp_wq, &wait, TASK_INTERRUPTIBLE);
		flags = READ_ONCE(rsp->gp_flags);
		// A wait for forcing also ends when the root mask is empty, which is how rcu_report_qs_rnp
		// ends the grace period without setting a flag.
		if ((flags & mask) || (mask == RCU_GP_FLAG_FQS && !READ_ONCE(root->qsmask)))
			break;
		if (signal_pending(current))
			break;
		// The return value is the time left, so a wake-up without a reason resumes the same wait
		// and does not start a full one.
		timeout = schedule_timeout(timeout);
		if (!timeout) {
			*timed_out = true;
			flags = READ_ONCE(rsp->gp_flags);
			break;
		}
	}
	finish_wait(&rsp->gp_wq, &wait);
	return flags;
}

static int rcu_gp_kthread(void *arg)
{
	struct rcu_state *rsp = (struct rcu_state *)arg;
	struct rcu_node *rnp = rcu_get_root(rsp);
	bool timed_out;
	short gf;
	unsigned long j;
	long ret;

	for (;;) {
		// Wait for a request to start a grace period.
		for (;;) {
			WRITE_ONCE(rsp->gp_state, RCU_GP_WAIT_GPS);
			cond_resched();
			rcu_gp_wait(rsp, RCU_GP_FLAG_INIT, MAX_SCHEDULE_TIMEOUT, &timed_out);
			if (rcu_gp_init(rsp))
				break;
			rcu_cond_resched_qs();
			WRITE_ONCE(rsp->gp_activity, jiffies);
			WARN_ON(signal_pending(current));
		}

		// Force quiescent states until every CPU has reported.
		rsp->fqs_state = RCU_SAVE_DYNTICK;
		j = jiffies_till_first_fqs;
		// The clamped value is written back, so the parameter shows what is in effect. A first
		// delay of 0 is kept and makes the first scan immediate.
		if (j > HZ) {
			j = HZ;
			jiffies_till_first_fqs = HZ;
		}
		ret = 0;
		for (;;) {
			// ret says whether the deadline is renewed: 0 after a scan or a time-out, 1 after a
			// wake-up that led to neither, in which case the old deadline stands.
			if (!ret)
				rsp->jiffies_force_qs = jiffies + j;
			WRITE_ONCE(rsp->gp_state, RCU_GP_WAIT_FQS);
			gf = rcu_gp_wait(rsp, RCU_GP_FLAG_FQS, j, &timed_out);
			if (!READ_ONCE(rnp->qsmask))
				break;
			if (ULONG_CMP_GE(jiffies, rsp->jiffies_force_qs) || (gf & RCU_GP_FLAG_FQS)) {
				rcu_gp_fqs(rsp);
				rcu_cond_resched_qs();
				WRITE_ONCE(rsp->gp_activity, jiffies);
				ret = 0;
			} else {
				rcu_cond_resched_qs();
				WRITE_ONCE(rsp->gp_activity, jiffies);
				WARN_ON(signal_pending(current));
				ret = 1;
			}
			// Only a wait that timed out renews the deadline.
			if (timed_out)
				ret = 0;
			j = jiffies_till_next_fqs;
			if (j > HZ) {
				j = HZ;
				jiffies_till_next_fqs = HZ;
			} else if (j < 1) {
				// The repeat delay is at least one jiffy; with 0 every wait would time out at once
				// and the thread would scan without pause.
				j = 1;
				jiffies_till_next_fqs = 1;
			}
		}

		rcu_gp_cleanup(rsp);
	}
	return 0;
}

static int force_qs_rnp(struct rcu_state *rsp,
			int (*f)(struct rcu_data *rdp, bool *isidle, unsigned long *maxj),
			bool *isidle, unsigned long *maxj)
{
	unsigned long flags;
	struct rcu_node *rnp;

	rcu_for_each_leaf_node(rsp, rnp) {
		rcu_cond_resched_qs();
		unsigned long mask = 0;
		raw_spin_lock_irqsave(&rnp->lock, flags);
		// Checked again for each leaf, since the grace period may end between two of them while no
		// lock is held.
		if (!rcu_gp_in_progress(rsp)) {
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			return 0;
		}
		if (!rnp->qsmask) {
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			continue;
		}
		// The bit moves in step with the CPU number, starting from grplo: in a leaf that begins at
		// CPU 16, CPU 18 is tested with 0x4.
		unsigned long bit = 1;
		for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++, bit <<= 1) {
			if (!(rnp->qsmask & bit))
				continue;
			if (!(rnp->qsmaskinit & bit))
				*isidle = false;
			if (f(per_cpu_ptr(rsp->rda, cpu), isidle, maxj))
				mask |= bit;
		}
		// rcu_report_qs_rnp releases the leaf lock itself, so exactly one of the two branches
		// drops it. All the CPUs found are reported in one call.
		if (mask)
			rcu_report_qs_rnp(mask, rsp, rnp, rnp->gpnum, flags);
		else
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
	}
	return 0;
}

void force_quiescent_state(struct rcu_state *rsp)
{
	unsigned long flags;
	bool ret;
	struct rcu_node *rnp;
	struct rcu_node *rnp_old = NULL;

	// Funnel toward the root: at most one CPU per node goes on.
	rnp = this_cpu_ptr(rsp->rda)->mynode;
	for (; rnp; rnp = rnp->parent) {
		// The next level is tried before the lower fqslock is released. A CPU that fails leaves at
		// once, as the holder is already heading for the root on behalf of both.
		ret = (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) || !raw_spin_trylock(&rnp->fqslock);
		if (rnp_old)
			raw_spin_unlock(&rnp_old->fqslock);
		if (ret) {
			rsp->n_force_qs_lh++;
			return;
		}
		rnp_old = rnp;
	}
	// The loop ended above the root, so rnp_old is the root. Its main lock is taken before fqslock
	// is let go, and the flag is tested again because another CPU may have set it since.
	raw_spin_lock_irqsave(&rnp_old->lock, flags);
	raw_spin_unlock(&rnp_old->fqslock);
	if (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) {
		rsp->n_force_qs_lh++;
		raw_spin_unlock_irqrestore(&rnp_old->lock, flags);
		return;
	}
	WRITE_ONCE(rsp->gp_flags, READ_ONCE(rsp->gp_flags) | RCU_GP_FLAG_FQS);
	raw_spin_unlock_irqrestore(&rnp_old->lock, flags);
	rcu_gp_kthread_wake(rsp);
}

void rcu_sched_force_quiescent_state(void)
{
	force_quiescent_state(&rcu_sched_state);
}

void rcu_bh_force_quiescent_state(void)
{
	force_quiescent_state(&rcu_bh_state);
}

void rcu_force_quiescent_state(void)
{
	force_quiescent_state(&rcu_sched_state);
}

// ---- Queries ----

unsigned long rcu_batches_started(void) { return rcu_sched_state.gpnum; }
unsigned long rcu_batches_started_sched(void) { return rcu_sched_state.gpnum; }
unsigned long rcu_batches_started_bh(void) { return rcu_bh_state.gpnum; }
unsigned long rcu_batches_completed(void) { return rcu_sched_state.completed; }
unsigned long rcu_batches_completed_sched(void) { return rcu_sched_state.completed; }
unsigned long rcu_batches_completed_bh(void) { return rcu_bh_state.completed; }

unsigned long get_state_synchronize_rcu(void)
{
	smp_mb(); // Orders the caller's updates before the snapshot.
	// The number is meant for cond_synchronize_rcu. The acquire load keeps the caller's later
	// reads after the snapshot.
	return smp_load_acquire(&rcu_sched_state.gpnum);
}

void rcutorture_get_gp_data(int test_type, int *flags, unsigned long *gpnum,
			    unsigned long *completed)
{
	struct rcu_state *rsp = NULL;

	switch (test_type) {
	case RCU_FLAVOR:
	case RCU_SCHED_FLAVOR:
		rsp = &rcu_sched_state;
		break;
	case RCU_BH_FLAVOR:
		rsp = &rcu_bh_state;
		break;
	}
	if (rsp) {
		*flags = READ_ONCE(rsp->gp_flags);
		*gpnum = READ_ONCE(rsp->gpnum);
		*completed = READ_ONCE(rsp->completed);
		return;
	}
	*flags = 0;
	*gpnum = 0;
	*completed = 0;
}

void rcutorture_record_test_transition(void)
{
	rcutorture_testseq++;
	rcutorture_vernum = 0;
}

void rcutorture_record_progress(unsigned long)
{
	rcutorture_vernum++;
}

unsigned long rcu_rnp_online_cpus(struct rcu_node *rnp)
{
	return READ_ONCE(rnp->qsmaskinitnext);
}

// ---- The softirq side ----

void invoke_rcu_core(void)
{
	// An offline CPU raises nothing, since rcu_process_callbacks would return at once there.
	if (cpu_online(smp_processor_id()))
		raise_softirq(RCU_SOFTIRQ);
}

static bool __rcu_pending(struct rcu_state *rsp, struct rcu_data *rdp)
{
	struct rcu_node *rnp = rdp->mynode;

	rdp->n_rcu_pending++;
	check_cpu_stall(rsp, rdp);
	// Owing a quiescent state that has not happened yet is counted but is no reason to raise the
	// softirq; the other reasons are still tried.
	if (rcu_scheduler_fully_active && rdp->qs_pending && !rdp->passed_quiesce &&
	    rdp->rcu_qs_ctr_snap == __this_cpu_read(rcu_qs_ctr)) {
		rdp->n_rp_qs_pending++;
	} else if (rdp->qs_pending && (rdp->passed_quiesce ||
				       rdp->rcu_qs_ctr_snap != __this_cpu_read(rcu_qs_ctr))) {
		rdp->n_rp_report_qs++;
		return true;
	}
	if (cpu_has_callbacks_ready_to_invoke(rdp)) {
		rdp->n_rp_cb_ready++;
		return true;
	}
	if (cpu_needs_another_gp(rsp, rdp)) {
		rdp->n_rp_cpu_needs_gp++;
		return true;
	}
	if (READ_ONCE(rnp->completed) != rdp->completed) {
		rdp->n_rp_gp_completed++;
		return true;
	}
	if (READ_ONCE(rnp->gpnum) != rdp->gpnum || unlikely(READ_ONCE(rdp->gpwrap))) {
		rdp->n_rp_gp_started++;
		return true;
	}
	rdp->n_rp_need_nothing++;
	return false;
}

void rcu_check_callbacks(int user)
{
	struct rcu_state *rsp;

	trace_rcu_utilization("Start scheduler-tick");
	// A tick that interrupted user code or the idle loop (nesting of at most 1, this interrupt
	// itself) cannot have interrupted a kernel reader, so it counts for both flavours. In other
	// kernel code it counts for rcu_bh alone, and only outside softirq context and sections with
	// bottom halves disabled.
	if (user || __this_cpu_read(rcu_dynticks.dynticks_nesting) <= 1) {
		rcu_sched_qs();
		rcu_bh_qs();
	} else if (!in_softirq()) {
		rcu_bh_qs();
	}
	for_each_rcu_flavor(rsp) {
		if (__rcu_pending(rsp, this_cpu_ptr(rsp->rda))) {
			// One raise is enough, as the softirq handler walks all flavours.
			invoke_rcu_core();
			break;
		}
	}
	if (user)
		rcu_all_qs();
	trace_rcu_utilization("End scheduler-tick");
}

static void rcu_do_batch(struct rcu_state *rsp, struct rcu_data *rdp)
{
	unsigned long flags;
	struct rcu_head *next, *list, **tail;
	long bl, count, count_lazy;

	local_irq_save(flags);
	WARN_ON_ONCE(!cpu_online(smp_processor_id()));
	bl = rdp->blimit;
	// The done segment is cut off with interrupts disabled and then run with them restored, so new
	// callbacks can be queued meanwhile. tail keeps the address of the last next pointer of the
	// cut chain, for splicing the remainder back.
	list = rdp->nxtlist;
	rdp->nxtlist = *rdp->nxttail[RCU_DONE_TAIL];
	*rdp->nxttail[RCU_DONE_TAIL] = NULL;
	tail = rdp->nxttail[RCU_DONE_TAIL];
	// Tails that equalled the done tail now describe empty segments and return to the list head.
	// The loop runs downward so that the done tail, which it compares against, is the last to
	// change.
	for (int i = RCU_NEXT_SIZE - 1; i >= 0; i--)
		if (rdp->nxttail[i] == rdp->nxttail[RCU_DONE_TAIL])
			rdp->nxttail[i] = &rdp->nxtlist;
	local_irq_restore(flags);

	count = count_lazy = 0;
	while (list) {
		// Read before the callback runs, because the callback may free the object that contains
		// the head.
		next = list->next;
		// For kfree requests func holds no function but the offset of the rcu_head in its object:
		// with an offset of 16, the address freed is the head's minus 16.
		unsigned long offset = (unsigned long)list->func;
		if (__is_kfree_rcu_offset(offset)) {
			kfree((char *)list - offset);
			count_lazy++;
		} else {
			list->func(list);
		}
		list = next;
		// The idle task keeps going until a reschedule is due.
		if (++count >= bl && (need_resched() || !is_idle_task(current)))
			break;
	}

	local_irq_save(flags);
	if (list) {
		*tail = rdp->nxtlist;
		rdp->nxtlist = list;
		// The leftover callbacks go back to the front as the done segment. Tails still at the list
		// head belong to empty segments and move to the end of the leftovers; the first tail that
		// differs lies further along, as do those after it.
		for (int i = 0; i < RCU_NEXT_SIZE; i++)
			if (&rdp->nxtlist == rdp->nxttail[i])
				rdp->nxttail[i] = tail;
			else
				break;
	}
	smp_mb(); // The callbacks' effects are ordered before the counts drop (rcu_barrier).
	rdp->qlen_lazy -= count_lazy;
	// qlen keeps counting callbacks while they run and drops only here. _rcu_barrier skips CPUs
	// whose qlen is 0, so an earlier decrement could make it miss one that is still running.
	WRITE_ONCE(rdp->qlen, rdp->qlen - count);
	rdp->n_cbs_invoked += count;

	if (rdp->blimit == RCU_LONG_BLIMIT && rdp->qlen <= qlowmark)
		rdp->blimit = blimit;
	if (rdp->qlen == 0 && rdp->qlen_last_fqs_check != 0) {
		rdp->qlen_last_fqs_check = 0;
		rdp->n_force_qs_snap = rsp->n_force_qs;
	} else if (rdp->qlen < rdp->qlen_last_fqs_check - qhimark) {
		rdp->qlen_last_fqs_check = rdp->qlen;
	}
	WARN_ON_ONCE((rdp->nxtlist == NULL) != (rdp->qlen == 0));
	local_irq_restore(flags);
	if (cpu_has_callbacks_ready_to_invoke(rdp))
		invoke_rcu_core();
}

static void __rcu_process_callbacks(struct rcu_state *rsp)
{
	unsigned long flags;
	bool needwake;
	struct rcu_data *rdp = raw_cpu_ptr(rsp->rda);

	WARN_ON_ONCE(rdp->beenonline == 0);
	rcu_check_quiescent_state(rsp, rdp);
	local_irq_save(flags);
	// Interrupts stay off from this test until the request is made, because the list belongs to
	// this CPU and an interrupt could queue to it. Each branch restores them once.
	if (cpu_needs_another_gp(rsp, rdp)) {
		raw_spin_lock(&rcu_get_root(rsp)->lock);
		needwake = rcu_start_gp(rsp);
		raw_spin_unlock_irqrestore(&rcu_get_root(rsp)->lock, flags);
		if (needwake)
			rcu_gp_kthread_wake(rsp);
	} else {
		local_irq_restore(flags);
	}
	// Nothing is invoked before rcu_spawn_gp_kthread has set rcu_scheduler_fully_active; until
	// then ready callbacks wait on the list.
	if (cpu_has_callbacks_ready_to_invoke(rdp) && READ_ONCE(rcu_scheduler_fully_active))
		rcu_do_batch(rsp, rdp);
}

static void rcu_process_callbacks(struct softirq_action *)
{
	struct rcu_state *rsp;

	if (!cpu_online(smp_processor_id()))
		return;
	trace_rcu_utilization("Start RCU core");
	for_each_rcu_flavor(rsp)
		__rcu_process_callbacks(rsp);
	trace_rcu_utilization("End RCU core");
}

// ---- Queueing ----

static __always_inline void __call_rcu_core(struct rcu_state *rsp, struct rcu_data *rdp,
					    struct rcu_head *head, unsigned long flags)
{
	bool needwake;

	// Interrupts are off (the caller saved them): this CPU's dynticks counter is read in line,
	// as rcu_is_watching would under its preemption guard.
	if (!(atomic_read(this_cpu_ptr(&rcu_dynticks.dynticks)) & 0x1))
		invoke_rcu_core();
	// A caller that already had interrupts disabled may hold locks that the node locks or a
	// wake-up would clash with, so the overload handling is left to a later call.
	if (irqs_disabled_flags(flags) || !cpu_online(smp_processor_id()))
		return;
	// The comparison is signed: a queue that shrank below the last check never looks long.
	if (unlikely(rdp->qlen > rdp->qlen_last_fqs_check + qhimark)) {
		note_gp_changes(rsp, rdp);
		if (!rcu_gp_in_progress(rsp)) {
			struct rcu_node *rnp_root = rcu_get_root(rsp);

			raw_spin_lock(&rnp_root->lock);
			needwake = rcu_start_gp(rsp);
			raw_spin_unlock(&rnp_root->lock);
			if (needwake)
				rcu_gp_kthread_wake(rsp);
		} else {
			rdp->blimit = RCU_LONG_BLIMIT;
			// Forcing is requested only if no scan has run since the last check and some callback
			// other than the new one is waiting for a grace period.
			if (rsp->n_force_qs == rdp->n_force_qs_snap &&
			    *rdp->nxttail[RCU_DONE_TAIL] != head)
				force_quiescent_state(rsp);
			rdp->n_force_qs_snap = rsp->n_force_qs;
			rdp->qlen_last_fqs_check = rdp->qlen;
		}
	}
}

static void init_default_callback_list(struct rcu_data *rdp)
{
	rdp->nxtlist = NULL;
	// With all tails at the list head, every segment is empty. A non-NULL last tail is also what
	// tells __call_rcu that the list accepts callbacks.
	for (int i = 0; i < RCU_NEXT_SIZE; i++)
		rdp->nxttail[i] = &rdp->nxtlist;
}

// In line in each flavour's entry: every task's release queues one, and the flavour and
// laziness are constants there.
static __always_inline void __call_rcu(struct rcu_head *head, rcu_callback_t func,
				       struct rcu_state *rsp, bool lazy)
{
	unsigned long flags;
	struct rcu_data *rdp;

	// Bit 0 of the head's address must be clear, so an rcu_head at an odd address triggers the
	// warning.
	WARN_ON_ONCE((unsigned long)head & 0x1);
	head->func = func;
	head->next = NULL;

	local_irq_save(flags);
	rdp = this_cpu_ptr(rsp->rda);
	if (unlikely(rdp->nxttail[RCU_NEXT_TAIL] == NULL)) {
		if (rdp->mynode) {
			// An offline CPU's list takes nothing: the callback is leaked.
			WARN_ON_ONCE(1);
			local_irq_restore(flags);
			return;
		}
		// Before rcu_init: start the list here.
		WARN_ON_ONCE(!rcu_is_watching());
		if (!rdp->nxtlist)
			init_default_callback_list(rdp);
	}
	WRITE_ONCE(rdp->qlen, rdp->qlen + 1);
	if (lazy)
		rdp->qlen_lazy++;
	else
		rdp->dynticks->nonlazy_posted++;
	smp_mb(); // The count is seen before the callback (rcu_barrier).
	*rdp->nxttail[RCU_NEXT_TAIL] = head;
	// Appending takes constant time and puts the callback in the last segment, without a
	// grace-period number; rcu_accelerate_cbs assigns one later.
	rdp->nxttail[RCU_NEXT_TAIL] = &head->next;

	__call_rcu_core(rsp, rdp, head, flags);
	local_irq_restore(flags);
}

void call_rcu_sched(struct rcu_head *head, rcu_callback_t func)
{
	__call_rcu(head, func, &rcu_sched_state, false);
}

void call_rcu_bh(struct rcu_head *head, rcu_callback_t func)
{
	__call_rcu(head, func, &rcu_bh_state, false);
}

void kfree_call_rcu(struct rcu_head *head, rcu_callback_t func)
{
	// A lazy callback is queued like any other and waits for the same grace period; it is only
	// counted in qlen_lazy too, which rcu_cpu_has_callbacks and the out-of-memory notifier
	// consult.
	__call_rcu(head, func, &rcu_sched_state, true);
}

bool rcu_cpu_has_callbacks(bool *all_lazy)
{
	bool al = true;
	bool hc = false;
	struct rcu_state *rsp;

	for_each_rcu_flavor(rsp) {
		struct rcu_data *rdp = this_cpu_ptr(rsp->rda);

		if (!rdp->nxtlist)
			continue;
		hc = true;
		// The scan stops at the first flavour with a callback that is not lazy, or at the first
		// callback of any kind if the caller passed NULL. With no callbacks at all the result is
		// false and *all_lazy is true.
		if (rdp->qlen != rdp->qlen_lazy || !all_lazy) {
			al = false;
			break;
		}
	}
	if (all_lazy)
		*all_lazy = al;
	return hc;
}

// ---- Waiting ----

// With one CPU online, the caller's own scheduling point is a grace period.
static bool rcu_blocking_is_gp(void)
{
	return num_online_cpus() <= 1;
}

void synchronize_sched(void)
{
	cond_resched();
	if (rcu_blocking_is_gp())
		return;
	if (rcu_gp_is_expedited())
		synchronize_sched_expedited();
	else
		wait_rcu_gp(call_rcu_sched);
}

void synchronize_rcu_bh(void)
{
	cond_resched();
	if (rcu_blocking_is_gp())
		return;
	if (rcu_gp_is_expedited())
		synchronize_rcu_bh_expedited();
	else
		wait_rcu_gp(call_rcu_bh);
}

void cond_synchronize_rcu(unsigned long oldstate)
{
	unsigned long newstate = smp_load_acquire(&rcu_sched_state.completed);

	// oldstate is the gpnum at snapshot time. From 10, completed must reach 11, a grace period
	// that started after the snapshot. From 11 with that one still running, 11 is not enough and
	// 12 is required.
	if (ULONG_CMP_GE(oldstate, newstate))
		synchronize_sched();
}

// The CPUs other than the caller's that are not idle: each must pass a scheduling point.
static bool rcu_expedited_cpus_busy(void)
{
	int cpu;

	for_each_online_cpu(cpu) {
		if (cpu == (int)raw_smp_processor_id())
			continue;
		struct rcu_dynticks *rdtp = &per_cpu(rcu_dynticks, cpu);
		smp_mb__before_atomic();
		// Adding 0 reads the counter as a fully ordered atomic operation. An odd value means the
		// CPU is not idle.
		if (atomic_add_return(0, &rdtp->dynticks) & 0x1)
			return true;
	}
	return false;
}

void synchronize_sched_expedited(void)
{
	struct rcu_state *rsp = &rcu_sched_state;
	long snap, s;

	// Guards the signed-style comparisons below: if started tickets run too far ahead of finished
	// ones, the numbers could no longer be ordered, so a normal grace period is used instead.
	if (ULONG_CMP_GE((unsigned long)atomic_read(&rsp->expedited_start),
			 (unsigned long)atomic_read(&rsp->expedited_done) + ULONG_MAX / 8)) {
		wait_rcu_gp(call_rcu_sched);
		atomic_inc(&rsp->expedited_wrap);
		return;
	}
	snap = atomic_inc_return(&rsp->expedited_start);
	WARN_ON_ONCE(!cpu_online(raw_smp_processor_id()));
	if (rcu_expedited_cpus_busy()) {
		// STAND-IN: forcing a context switch on each busy CPU through the stop machinery;
		// instead those CPUs pass their scheduling points through a normal grace period.
		wait_rcu_gp(call_rcu_sched);
		atomic_inc(&rsp->expedited_normal);
		return;
	}
	for (;;) {
		atomic_inc(&rsp->expedited_done_tries);
		s = atomic_read(&rsp->expedited_done);
		// expedited_done only moves forward. With ticket 8 and done at 7, the exchange makes it 8;
		// if another caller has already set 9, that covers this ticket and nothing is written. A
		// failed exchange reads the value again.
		if (ULONG_CMP_GE((unsigned long)s, (unsigned long)snap)) {
			smp_mb__before_atomic();
			atomic_inc(&rsp->expedited_done_lost);
			break;
		}
		if (atomic_cmpxchg(&rsp->expedited_done, s, snap) == s)
			break;
	}
	atomic_inc(&rsp->expedited_done_exit);
}

void synchronize_rcu_bh_expedited(void)
{
	synchronize_rcu_bh();
}

// ---- Barriers ----

static void rcu_barrier_callback(struct rcu_head *rhp)
{
	struct rcu_data *rdp = container_of(rhp, struct rcu_data, barrier_head);
	struct rcu_state *rsp = rdp->rsp;

	if (atomic_dec_and_test(&rsp->barrier_cpu_count))
		complete(&rsp->barrier_completion);
}

static void rcu_barrier_func(void *type)
{
	struct rcu_state *rsp = (struct rcu_state *)type;
	struct rcu_data *rdp = raw_cpu_ptr(rsp->rda);

	// Counted before the callback is queued, so that the callback cannot run down a count that
	// does not include it yet. It lands behind everything this CPU queued earlier, which is why
	// its turn proves those callbacks were invoked.
	atomic_inc(&rsp->barrier_cpu_count);
	rsp->call(&rdp->barrier_head, rcu_barrier_callback);
}

// Runs fn on cpu, with interrupts off there, and waits for it.
static void rcu_run_on_cpu(int cpu, void (*fn)(void *), void *info)
{
	smp_call_function_single(cpu, fn, info, 1);
}

static void _rcu_barrier(struct rcu_state *rsp)
{
	int cpu;
	unsigned long snap = READ_ONCE(rsp->n_barrier_done);

	mutex_lock(&rsp->barrier_mutex);
	smp_mb(); // The snapshot is ordered before the check.
	// n_barrier_done is odd while a barrier is collecting and even otherwise. A snapshot of 4
	// needs 6, one whole later barrier. A snapshot of 5 needs 8, because the barrier already under
	// way may have passed a CPU before the caller's callbacks were queued.
	if (ULONG_CMP_GE(rsp->n_barrier_done, ((snap + 1) & ~0x1UL) + 2)) {
		smp_mb();
		mutex_unlock(&rsp->barrier_mutex);
		return;
	}
	WRITE_ONCE(rsp->n_barrier_done, rsp->n_barrier_done + 1);
	WARN_ON_ONCE((rsp->n_barrier_done & 0x1) != 1);
	smp_mb();
	reinit_completion(&rsp->barrier_completion);
	// The initial 1 is this function's own share. Without it, the first CPU's callback could take
	// the count to 0 and complete the barrier while other CPUs have yet to be asked.
	atomic_set(&rsp->barrier_cpu_count, 1);
	preempt_disable();
	for_each_possible_cpu(cpu) {
		if (!cpu_online(cpu))
			continue;
		struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
		if (READ_ONCE(rdp->qlen))
			rcu_run_on_cpu(cpu, rcu_barrier_func, rsp);
	}
	preempt_enable();
	if (atomic_dec_and_test(&rsp->barrier_cpu_count))
		complete(&rsp->barrier_completion);
	smp_mb();
	// Becoming even before the wait does not let others through early: they read the number under
	// barrier_mutex, which is held until the wait is over.
	WRITE_ONCE(rsp->n_barrier_done, rsp->n_barrier_done + 1);
	WARN_ON_ONCE((rsp->n_barrier_done & 0x1) != 0);
	smp_mb();
	wait_for_completion(&rsp->barrier_completion);
	mutex_unlock(&rsp->barrier_mutex);
}

void rcu_barrier_bh(void)
{
	_rcu_barrier(&rcu_bh_state);
}

void rcu_barrier_sched(void)
{
	_rcu_barrier(&rcu_sched_state);
}

// ---- CPU hot-plug, power management, memory pressure ----

static void rcu_boot_init_percpu_data(int cpu, struct rcu_state *rsp)
{
	unsigned long flags;
	struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
	struct rcu_node *rnp = rcu_get_root(rsp);

	raw_spin_lock_irqsave(&rnp->lock, flags);
	// The CPU's bit within its leaf: CPU 18 in a leaf that starts at 16 gets 0x4. mynode must be
	// set first, as rcu_init_one does.
	rdp->grpmask = 1UL << (cpu - rdp->mynode->grplo);
	rdp->dynticks = &per_cpu(rcu_dynticks, cpu);
	WARN_ON_ONCE(rdp->dynticks->dynticks_nesting != DYNTICK_TASK_EXIT_IDLE);
	WARN_ON_ONCE(atomic_read(&rdp->dynticks->dynticks) != 1);
	rdp->cpu = cpu;
	rdp->rsp = rsp;
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
}

static void rcu_init_percpu_data(int cpu, struct rcu_state *rsp)
{
	unsigned long flags;
	struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
	struct rcu_node *rnp = rcu_get_root(rsp);

	raw_spin_lock_irqsave(&rnp->lock, flags);
	rdp->beenonline = true;
	rdp->qlen_last_fqs_check = 0;
	rdp->n_force_qs_snap = rsp->n_force_qs;
	rdp->blimit = blimit;
	// Callbacks queued before rcu_init are already on the list, so a list that is not empty is
	// left as it is.
	if (!rdp->nxtlist)
		init_default_callback_list(rdp);
	rdp->dynticks->dynticks_nesting = DYNTICK_TASK_EXIT_IDLE;
	// Rounds the counter to an odd value, meaning not idle, and never moves it back: 6 becomes 7,
	// and 7 stays 7.
	atomic_set(&rdp->dynticks->dynticks, (atomic_read(&rdp->dynticks->dynticks) & ~0x1) + 1);
	raw_spin_unlock(&rnp->lock);

	rnp = rdp->mynode;
	raw_spin_lock(&rnp->lock);
	// Takes effect when rcu_gp_init next copies the mask, so a grace period already running does
	// not wait for this CPU.
	rnp->qsmaskinitnext |= rdp->grpmask;
	// Setting gpnum to the leaf's completed makes a running grace period look new, and the CPU
	// will take note of it in the normal way.
	rdp->gpnum = rnp->completed;
	rdp->completed = rnp->completed;
	rdp->passed_quiesce = false;
	rdp->rcu_qs_ctr_snap = per_cpu(rcu_qs_ctr, cpu);
	rdp->qs_pending = false;
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
}

void rcu_prepare_cpu(int cpu)
{
	struct rcu_state *rsp;

	for_each_rcu_flavor(rsp)
		rcu_init_percpu_data(cpu, rsp);
}

static void rcu_cleanup_dying_idle_cpu(int cpu, struct rcu_state *rsp)
{
	unsigned long flags;
	struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
	struct rcu_node *rnp = rdp->mynode;

	raw_spin_lock_irqsave(&rnp->lock, flags);
	// Only later grace periods stop expecting this CPU; the qsmask of a running one is left alone
	// here.
	rnp->qsmaskinitnext &= ~rdp->grpmask;
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
}

// orphan_lock held.
static void rcu_send_cbs_to_orphanage(int, struct rcu_data *rdp, struct rcu_state *rsp)
{
	if (rdp->nxtlist != NULL) {
		rsp->qlen_lazy += rdp->qlen_lazy;
		rsp->qlen += rdp->qlen;
		rdp->n_cbs_orphaned += rdp->qlen;
		rdp->qlen_lazy = 0;
		WRITE_ONCE(rdp->qlen, 0);
	}
	// The chain is cut after the done segment, and the callbacks still waiting are moved first,
	// without their grace-period numbers. What is left from nxtlist is then exactly the done part;
	// if there was none, the cut has set nxtlist itself to NULL.
	if (*rdp->nxttail[RCU_DONE_TAIL] != NULL) {
		*rsp->orphan_nxttail = *rdp->nxttail[RCU_DONE_TAIL];
		rsp->orphan_nxttail = rdp->nxttail[RCU_NEXT_TAIL];
		*rdp->nxttail[RCU_DONE_TAIL] = NULL;
	}
	if (rdp->nxtlist != NULL) {
		*rsp->orphan_donetail = rdp->nxtlist;
		rsp->orphan_donetail = rdp->nxttail[RCU_DONE_TAIL];
	}
	init_default_callback_list(rdp);
	// The NULL last tail closes the list: __call_rcu refuses callbacks for it until
	// rcu_init_percpu_data opens it again.
	rdp->nxttail[RCU_NEXT_TAIL] = NULL;
}

// orphan_lock held.
static void rcu_adopt_orphan_cbs(struct rcu_state *rsp, unsigned long)
{
	struct rcu_data *rdp = raw_cpu_ptr(rsp->rda);

	rdp->qlen_lazy += rsp->qlen_lazy;
	rdp->qlen += rsp->qlen;
	rdp->n_cbs_adopted += rsp->qlen;
	if (rsp->qlen_lazy != rsp->qlen)
		rdp->dynticks->nonlazy_posted++;
	rsp->qlen_lazy = 0;
	rsp->qlen = 0;

	if (rsp->orphan_donelist != NULL) {
		*rsp->orphan_donetail = *rdp->nxttail[RCU_DONE_TAIL];
		*rdp->nxttail[RCU_DONE_TAIL] = rsp->orphan_donelist;
		// Finished callbacks go to the end of this CPU's done segment. As in rcu_do_batch, the
		// done tail is compared against and therefore updated last.
		for (int i = RCU_NEXT_SIZE - 1; i >= RCU_DONE_TAIL; i--)
			if (rdp->nxttail[i] == rdp->nxttail[RCU_DONE_TAIL])
				rdp->nxttail[i] = rsp->orphan_donetail;
		rsp->orphan_donelist = NULL;
		rsp->orphan_donetail = &rsp->orphan_donelist;
	}
	if (rsp->orphan_nxtlist != NULL) {
		*rdp->nxttail[RCU_NEXT_TAIL] = rsp->orphan_nxtlist;
		// Callbacks that had not finished waiting join the last segment and get a new number from
		// this CPU. They may wait longer than needed, but never less than a full grace period.
		rdp->nxttail[RCU_NEXT_TAIL] = rsp->orphan_nxttail;
		rsp->orphan_nxtlist = NULL;
		rsp->orphan_nxttail = &rsp->orphan_nxtlist;
	}
}

static void rcu_cleanup_dead_cpu(int cpu, struct rcu_state *rsp)
{
	unsigned long flags;
	struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);

	// orphan_lock is held across both steps with interrupts off, so the orphan lists are filled
	// and emptied in one go and the adopting CPU's own list is not changed by an interrupt.
	raw_spin_lock_irqsave(&rsp->orphan_lock, flags);
	rcu_send_cbs_to_orphanage(cpu, rdp, rsp);
	rcu_adopt_orphan_cbs(rsp, flags);
	raw_spin_unlock_irqrestore(&rsp->orphan_lock, flags);
	WARN_ONCE(rdp->qlen != 0 || rdp->nxtlist != NULL,
		  "rcu_cleanup_dead_cpu: Callbacks on offline CPU %d: qlen=%lu, nxtlist=%p\n", cpu,
		  (unsigned long)rdp->qlen, rdp->nxtlist);
}

// CPU hot-plug events (the frozen variants differ by 0x10).
enum {
	RCU_CPU_UP_PREPARE = 0x0003,
	RCU_CPU_UP_CANCELED = 0x0004,
	RCU_CPU_DEAD = 0x0007,
	RCU_CPU_DYING = 0x0008,
	RCU_CPU_DYING_IDLE = 0x000B,
	RCU_CPU_TASKS_FROZEN = 0x0010,
};

int rcu_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
	long cpu = (long)hcpu;
	struct rcu_state *rsp;

	switch (action) {
	case RCU_CPU_UP_PREPARE:
	case RCU_CPU_UP_PREPARE | RCU_CPU_TASKS_FROZEN:
		rcu_prepare_cpu(cpu);
		break;
	case RCU_CPU_DYING_IDLE:
		for_each_rcu_flavor(rsp)
			rcu_cleanup_dying_idle_cpu(cpu, rsp);
		break;
	case RCU_CPU_DEAD:
	case RCU_CPU_DEAD | RCU_CPU_TASKS_FROZEN:
	case RCU_CPU_UP_CANCELED:
	case RCU_CPU_UP_CANCELED | RCU_CPU_TASKS_FROZEN:
		for_each_rcu_flavor(rsp)
			rcu_cleanup_dead_cpu(cpu, rsp);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block rcu_cpu_nb = {
	.notifier_call = rcu_cpu_notify,
};

int rcu_pm_notify(struct notifier_block *, unsigned long action, void *)
{
	switch (action) {
	case 1: // hibernation prepare
	case 3: // suspend prepare
		// The same condition guards both directions, which keeps the nesting count of expedite and
		// unexpedite calls balanced.
		if (nr_cpu_ids <= 256)
			rcu_expedite_gp();
		break;
	case 2: // post hibernation
	case 4: // post suspend
		if (nr_cpu_ids <= 256)
			rcu_unexpedite_gp();
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

static atomic_t oom_callback_count;
static DECLARE_WAIT_QUEUE_HEAD(oom_callback_wq);

static void rcu_oom_callback(struct rcu_head *)
{
	// The last callback of a pass wakes the waiters.
	if (atomic_dec_and_test(&oom_callback_count))
		wake_up(&oom_callback_wq);
}

static void rcu_oom_notify_cpu(void *)
{
	struct rcu_state *rsp;

	for_each_rcu_flavor(rsp) {
		struct rcu_data *rdp = raw_cpu_ptr(rsp->rda);

		// The callback queued here is not lazy, so a CPU that held only lazy ones no longer
		// reports all_lazy. CPUs without lazy callbacks are left alone.
		if (READ_ONCE(rdp->qlen_lazy) != 0) {
			atomic_inc(&oom_callback_count);
			rsp->call(&rdp->oom_head, rcu_oom_callback);
		}
	}
}

int rcu_oom_notify(struct notifier_block *, unsigned long, void *)
{
	int cpu;

	cond_resched();
	wait_event(oom_callback_wq, atomic_read(&oom_callback_count) == 0);
	smp_mb(); // The earlier pass's callbacks are done before the count is reused.
	// The starting 1 keeps the count above 0 while CPUs are still being visited, so an early
	// callback does not announce the end of the pass.
	atomic_set(&oom_callback_count, 1);
	for_each_online_cpu(cpu) {
		rcu_run_on_cpu(cpu, rcu_oom_notify_cpu, NULL);
		rcu_cond_resched_qs();
	}
	atomic_dec(&oom_callback_count);
	return NOTIFY_OK;
}

// ---- Start-up ----

void rcu_scheduler_starting(void)
{
	WARN_ON(num_online_cpus() != 1);
	rcu_scheduler_active = 1;
}

// An early initialisation step, run by ksoftirqd's start-up once that thread exists.
int __init rcu_spawn_gp_kthread(void)
{
	unsigned long flags;
	int kthread_prio_in = kthread_prio;
	struct rcu_node *rnp;
	struct rcu_state *rsp;
	struct task_struct *t;

	if (kthread_prio < 0)
		kthread_prio = 0;
	else if (kthread_prio > 99)
		kthread_prio = 99;
	if (kthread_prio != kthread_prio_in)
		pr_alert("rcu_spawn_gp_kthread(): Limited prio to %d from %d\n", kthread_prio,
			 kthread_prio_in);
	rcu_scheduler_fully_active = 1;
	for_each_rcu_flavor(rsp) {
		t = kthread_create(rcu_gp_kthread, rsp, "%s", rsp->name);
		BUG_ON(IS_ERR(t));
		rnp = rcu_get_root(rsp);
		// The pointer is published under the root lock, the lock rcu_start_gp_advanced holds when
		// it tests it. Requests made earlier were turned down there and are repeated by later
		// ticks.
		raw_spin_lock_irqsave(&rnp->lock, flags);
		rsp->gp_kthread = t;
		if (kthread_prio) {
			struct sched_param sp = { .sched_priority = kthread_prio };
			sched_setscheduler_nocheck(t, SCHED_FIFO, &sp);
		}
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		// Started at once, so that it waits for requests in its own interruptible sleep: a
		// thread left in the uninterruptible sleep of its creation looks hung to khungtaskd.
		wake_up_process(t);
	}
	return 0;
}


static void __init rcu_init_levelspread(int *levelspread, const int *levelcnt)
{
	int ccur, cprv = nr_cpu_ids;

	// Works from the leaves up, rounding up the children each node must take. For 32 CPUs on
	// levels of 1 and 2 nodes, a leaf takes (32 + 1) / 2 = 16 CPUs and the root takes 2 leaves.
	for (int i = rcu_num_lvls - 1; i >= 0; i--) {
		ccur = levelcnt[i];
		levelspread[i] = (cprv + ccur - 1) / ccur;
		cprv = ccur;
	}
}

static void __init rcu_init_one(struct rcu_state *rsp, struct rcu_data *rda)
{
	int levelspread[RCU_NUM_LVLS];
	int cpustride = 1;
	int i, j;
	struct rcu_node *rnp;

	if (rcu_num_lvls > RCU_NUM_LVLS)
		panic("rcu_init_one: rcu_num_lvls overflow");
	for (i = 0; i < rcu_num_lvls; i++)
		rsp->levelcnt[i] = num_rcu_lvl[i];
	for (i = 1; i < rcu_num_lvls; i++)
		rsp->level[i] = rsp->level[i - 1] + rsp->levelcnt[i - 1];
	rcu_init_levelspread(levelspread, num_rcu_lvl);
	for (i = 0; i < rcu_num_lvls; i++)
		rsp->levelspread[i] = levelspread[i];
	rsp->flavor_mask = rcu_next_flavor_mask;
	rcu_next_flavor_mask <<= 1;
	rsp->rda = rda;

	for (i = rcu_num_lvls - 1; i >= 0; i--) {
		// The stride is the number of CPUs under one node of the level: 16 for the leaves in that
		// example, giving the ranges 0 to 15 and 16 to 31, then 32 for the root. The upper end is
		// cut to the last possible CPU.
		cpustride *= levelspread[i];
		rnp = rsp->level[i];
		for (j = 0; j < (int)rsp->levelcnt[i]; j++, rnp++) {
			raw_spin_lock_init(&rnp->lock);
			raw_spin_lock_init(&rnp->fqslock);
			rnp->gpnum = rsp->gpnum;
			rnp->completed = rsp->completed;
			rnp->qsmask = 0;
			rnp->qsmaskinit = 0;
			rnp->grplo = j * cpustride;
			rnp->grphi = (j + 1) * cpustride - 1;
			if (rnp->grphi >= nr_cpu_ids)
				rnp->grphi = nr_cpu_ids - 1;
			if (i == 0) {
				rnp->grpnum = 0;
				rnp->grpmask = 0;
				rnp->parent = NULL;
			} else {
				// Position among the parent's children: the second leaf below a root that takes 2
				// gets number 1 and mask 0x2, and 1 / 2 = 0 selects the root as its parent.
				rnp->grpnum = j % levelspread[i - 1];
				rnp->grpmask = 1UL << rnp->grpnum;
				rnp->parent = rsp->level[i - 1] + j / levelspread[i - 1];
			}
			rnp->level = i;
			INIT_LIST_HEAD(&rnp->blkd_tasks);
		}
	}

	init_waitqueue_head(&rsp->gp_wq);
	init_completion(&rsp->barrier_completion);
	rnp = rsp->level[rcu_num_lvls - 1];
	for_each_possible_cpu(i) {
		// CPU numbers rise through the loop, so the leaf pointer only ever moves forward.
		while (i > rnp->grphi)
			rnp++;
		per_cpu_ptr(rsp->rda, i)->mynode = rnp;
		rcu_boot_init_percpu_data(i, rsp);
	}
	// Adds at the head of the list, so rcu_sched, initialised last, comes before rcu_bh.
	list_add(&rsp->flavors, &rcu_struct_flavors);
}

// Sizes the tree for the CPUs that can exist and the chosen leaf fan-out.
static void __init rcu_init_geometry(void)
{
	unsigned long d = RCU_JIFFIES_TILL_FORCE_QS + nr_cpu_ids / RCU_JIFFIES_FQS_DIV;
	int rcu_capacity[RCU_MAX_LVLS + 1];
	int i;

	// The delays are filled in before the early return below, which leaves the geometry alone but
	// must not leave ULONG_MAX in place.
	if (jiffies_till_first_fqs == ULONG_MAX)
		jiffies_till_first_fqs = d;
	if (jiffies_till_next_fqs == ULONG_MAX)
		jiffies_till_next_fqs = d;
	if (rcu_fanout_leaf == RCU_FANOUT_LEAF && nr_cpu_ids == NR_CPUS)
		return;
	pr_info("RCU: Adjusting geometry for rcu_fanout_leaf=%d, nr_cpu_ids=%d\n", rcu_fanout_leaf,
		nr_cpu_ids);
	rcu_capacity[0] = 1;
	rcu_capacity[1] = rcu_fanout_leaf;
	for (i = 2; i <= RCU_MAX_LVLS; i++)
		rcu_capacity[i] = rcu_capacity[i - 1] * RCU_FANOUT;
	// A leaf's CPUs must fit the bits of one unsigned long, and a fan-out below the built-in one
	// could need more nodes than the array holds. Out-of-range values leave the standard geometry
	// unchanged.
	if (rcu_fanout_leaf < RCU_FANOUT_LEAF || rcu_fanout_leaf > (int)(sizeof(unsigned long) * 8) ||
	    nr_cpu_ids > rcu_capacity[RCU_MAX_LVLS]) {
		WARN_ON(1);
		return;
	}
	for (i = 1; i <= RCU_MAX_LVLS; i++)
		if (nr_cpu_ids <= rcu_capacity[i])
			break;
	if (i > RCU_NUM_LVLS) {
		// More levels than the tree has room for: keep the standard geometry.
		WARN_ON(1);
		return;
	}
	rcu_num_nodes = 0;
	for (int j = 0; j <= i; j++) {
		// Counts nodes from the root down by dividing by what one node of each level covers. With
		// leaf fan-out 16 and 20 CPUs, i is 2 and the entries are 1, 2 and 20; the sum of 23
		// includes the CPUs, so nr_cpu_ids is subtracted below to leave 3 nodes.
		num_rcu_lvl[j] = DIV_ROUND_UP(nr_cpu_ids, rcu_capacity[i - j]);
		rcu_num_nodes += num_rcu_lvl[j];
	}
	rcu_num_lvls = i;
	rcu_num_nodes -= nr_cpu_ids;
}

void __init rcu_init(void)
{
	int cpu;

	pr_info("Hierarchical RCU implementation.\n");
	pr_info("\tRCU dyntick-idle grace-period acceleration is enabled.\n");
	if (rcu_fanout_leaf != RCU_FANOUT_LEAF)
		pr_info("\tBoot-time adjustment of leaf fanout to %d.\n", rcu_fanout_leaf);
	if (nr_cpu_ids != NR_CPUS)
		pr_info("\tRCU restricting CPUs from NR_CPUS=%d to nr_cpu_ids=%d.\n", NR_CPUS,
			nr_cpu_ids);
	// The geometry must be settled first, since rcu_init_one builds each flavour's tree from the
	// level counts it chooses.
	rcu_init_geometry();
	rcu_init_one(&rcu_bh_state, &rcu_bh_data);
	rcu_init_one(&rcu_sched_state, &rcu_sched_data);

	open_softirq(RCU_SOFTIRQ, rcu_process_callbacks);
	// The power-management notifier chain registers rcu_pm_notify once suspend exists.
	register_cpu_notifier(&rcu_cpu_nb);
	// CPUs already online get no hot-plug event, so they are prepared directly.
	for_each_online_cpu(cpu)
		rcu_prepare_cpu(cpu);
}
