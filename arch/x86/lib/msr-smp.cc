// MSR access on a chosen CPU: an MSR exists once per CPU, so the access runs there, as a
// cross-call the caller waits for. The remote functions run with interrupts off on the target
// and report through the record on the caller's stack.
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/percpu.h>
#include <norvo/printk.h>
#include <norvo/smp.h>
#include <norvo/cpumask.h>
#include <norvo/string.h>
#include <asm/msr.h>

// The public functions fill a record, pass it with one of the static callbacks to the SMP call
// layer, and take the result out of the record once the call is over. A callback that finds msrs
// null uses the reg inside the record; otherwise it uses the slot of the per-CPU array that
// belongs to the CPU it runs on. Single-CPU functions zero the record and so get the first form,
// while the mask functions set msrs so that many CPUs can share one record. The safe variants
// carry a second error, that of the access itself, in err.
static void __rdmsr_on_cpu(void *info)
{
	struct msr_info *rv = (struct msr_info *)info;
	struct msr *reg = rv->msrs ? this_cpu_ptr(rv->msrs) : &rv->reg;

	rdmsr(rv->msr_no, reg->l, reg->h);
}

// In a call over a mask each CPU loads its own slot, so the value written may differ from CPU to
// CPU.
static void __wrmsr_on_cpu(void *info)
{
	struct msr_info *rv = (struct msr_info *)info;
	struct msr *reg = rv->msrs ? this_cpu_ptr(rv->msrs) : &rv->reg;

	wrmsr(rv->msr_no, reg->l, reg->h);
}

// A callback returns nothing, so the outcome of the access goes back in err. This one does not
// look at msrs and therefore serves single-CPU calls only.
static void __rdmsr_safe_on_cpu(void *info)
{
	struct msr_info *rv = (struct msr_info *)info;
	u64 v;

	rv->err = rdmsrl_safe(rv->msr_no, &v);
	rv->reg.q = v;
}

static void __wrmsr_safe_on_cpu(void *info)
{
	struct msr_info *rv = (struct msr_info *)info;

	rv->err = wrmsr_safe(rv->msr_no, rv->reg.l, rv->reg.h);
}

static void __rdmsr_safe_regs_on_cpu(void *info)
{
	struct msr_regs_info *rv = (struct msr_regs_info *)info;

	rv->err = rdmsr_safe_regs(rv->regs);
}

static void __wrmsr_safe_regs_on_cpu(void *info)
{
	struct msr_regs_info *rv = (struct msr_regs_info *)info;

	rv->err = wrmsr_safe_regs(rv->regs);
}

// The final 1 asks the call to wait. It has to, because rv lives in the caller's frame and the
// target still uses it while the callback runs.
static int msr_call(unsigned int cpu, smp_call_func_t func, struct msr_info *rv)
{
	return smp_call_function_single((int)cpu, func, rv, 1);
}

int rdmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h)
{
	struct msr_info rv;
	int err;

	// Clearing the record also makes msrs null, which is what sends the callback to rv.reg.
	memset(&rv, 0, sizeof(rv));
	rv.msr_no = msr_no;
	err = msr_call(cpu, __rdmsr_on_cpu, &rv);
	*l = rv.reg.l;
	*h = rv.reg.h;
	return err;
}
EXPORT_SYMBOL(rdmsr_on_cpu);

int rdmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 *q)
{
	struct msr_info rv;
	int err;

	memset(&rv, 0, sizeof(rv));
	rv.msr_no = msr_no;
	err = msr_call(cpu, __rdmsr_on_cpu, &rv);
	*q = rv.reg.q;
	return err;
}
EXPORT_SYMBOL(rdmsrl_on_cpu);

int wrmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h)
{
	struct msr_info rv;

	memset(&rv, 0, sizeof(rv));
	rv.msr_no = msr_no;
	rv.reg.l = l;
	rv.reg.h = h;
	return msr_call(cpu, __wrmsr_on_cpu, &rv);
}
EXPORT_SYMBOL(wrmsr_on_cpu);

int wrmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 q)
{
	struct msr_info rv;

	memset(&rv, 0, sizeof(rv));
	rv.msr_no = msr_no;
	// q shares its storage with l and h, the halves the callback writes: 0x0000000200000001 goes
	// out as l = 1 and h = 2.
	rv.reg.q = q;
	return msr_call(cpu, __wrmsr_on_cpu, &rv);
}
EXPORT_SYMBOL(wrmsrl_on_cpu);

int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h)
{
	struct msr_info rv;
	int err;

	memset(&rv, 0, sizeof(rv));
	rv.msr_no = msr_no;
	err = msr_call(cpu, __rdmsr_safe_on_cpu, &rv);
	*l = rv.reg.l;
	*h = rv.reg.h;
	// The error of the call comes first: if the callback did not run, rv.err still holds the 0
	// from memset and would read as success.
	return err ? err : rv.err;
}
EXPORT_SYMBOL(rdmsr_safe_on_cpu);

int rdmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 *q)
{
	struct msr_info rv;
	int err;

	memset(&rv, 0, sizeof(rv));
	rv.msr_no = msr_no;
	err = msr_call(cpu, __rdmsr_safe_on_cpu, &rv);
	*q = rv.reg.q;
	return err ? err : rv.err;
}
EXPORT_SYMBOL(rdmsrl_safe_on_cpu);

int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h)
{
	struct msr_info rv;
	int err;

	memset(&rv, 0, sizeof(rv));
	rv.msr_no = msr_no;
	rv.reg.l = l;
	rv.reg.h = h;
	err = msr_call(cpu, __wrmsr_safe_on_cpu, &rv);
	return err ? err : rv.err;
}
EXPORT_SYMBOL(wrmsr_safe_on_cpu);

int wrmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 q)
{
	struct msr_info rv;
	int err;

	memset(&rv, 0, sizeof(rv));
	rv.msr_no = msr_no;
	rv.reg.q = q;
	err = msr_call(cpu, __wrmsr_safe_on_cpu, &rv);
	return err ? err : rv.err;
}
EXPORT_SYMBOL(wrmsrl_safe_on_cpu);

// err starts as -EIO: a call that never ran the access did not succeed at it.
static int safe_regs_on_cpu(unsigned int cpu, smp_call_func_t func, u32 regs[8])
{
	struct msr_regs_info rv;
	int err;

	rv.regs = regs;
	rv.err = -EIO;
	err = smp_call_function_single((int)cpu, func, &rv, 1);
	return err ? err : rv.err;
}

// The record holds only a pointer to regs, so the remote access works directly on the caller's
// array.
int rdmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8])
{
	return safe_regs_on_cpu(cpu, __rdmsr_safe_regs_on_cpu, regs);
}
EXPORT_SYMBOL(rdmsr_safe_regs_on_cpu);

int wrmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8])
{
	return safe_regs_on_cpu(cpu, __wrmsr_safe_regs_on_cpu, regs);
}
EXPORT_SYMBOL(wrmsr_safe_regs_on_cpu);

// The cross-call skips the calling CPU, so it does its own part directly; preemption stays off
// so that the CPU it did it on is the one the call skips.
static void __rwmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr __percpu *msrs,
			    smp_call_func_t func)
{
	// All CPUs in the mask use this one record at the same time, which works because with msrs set
	// the callbacks only read from it.
	struct msr_info rv;
	int this_cpu;

	memset(&rv, 0, sizeof(rv));
	rv.msrs = msrs;
	rv.msr_no = msr_no;
	this_cpu = get_cpu();
	if (cpumask_test_cpu(this_cpu, mask))
		func(&rv);
	smp_call_function_many(mask, func, &rv, 1);
	put_cpu();
}

// msrs must be a real per-CPU array: a null one would send every CPU to the single reg of the
// shared record. No status comes back.
void rdmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr __percpu *msrs)
{
	__rwmsr_on_cpus(mask, msr_no, msrs, __rdmsr_on_cpu);
}
EXPORT_SYMBOL(rdmsr_on_cpus);

void wrmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr __percpu *msrs)
{
	__rwmsr_on_cpus(mask, msr_no, msrs, __wrmsr_on_cpu);
}
EXPORT_SYMBOL(wrmsr_on_cpus);

// Returns NULL after a warning when the allocation fails, so callers have to test the result
// before using it. The array is given back with msrs_free.
struct msr __percpu *msrs_alloc(void)
{
	struct msr __percpu *msrs = alloc_percpu(struct msr);

	if (!msrs) {
		pr_warn("%s: error allocating msrs\n", "msrs_alloc");
		return NULL;
	}
	return msrs;
}
EXPORT_SYMBOL(msrs_alloc);

void msrs_free(struct msr __percpu *msrs)
{
	free_percpu(msrs);
}
EXPORT_SYMBOL(msrs_free);

static void __wbinvd(void *)
{
	// WBINVD writes modified cache lines back to memory and then invalidates the caches. The
	// memory clobber keeps the compiler from moving memory accesses across it.
	asm volatile("wbinvd" ::: "memory");
}

void wbinvd_on_cpu(int cpu)
{
	smp_call_function_single(cpu, __wbinvd, NULL, 1);
}
EXPORT_SYMBOL(wbinvd_on_cpu);

// Waits until the flush has run on the CPUs, and passes on the result of on_each_cpu.
int wbinvd_on_all_cpus(void)
{
	return on_each_cpu(__wbinvd, NULL, 1);
}
EXPORT_SYMBOL(wbinvd_on_all_cpus);
