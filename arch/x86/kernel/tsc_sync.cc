// The TSC warp test run while a CPU comes up: the boot CPU and the new one read the TSC in turns
// under sync_lock, and any read that goes backwards against the other CPU's last one is a warp,
// which turns the TSC clock off.
//
// start_count and stop_count are the two CPUs' rendezvous; last_tsc, max_warp and nr_warps are
// protected by sync_lock. CPU bring-up serialises the whole test.
#include <norvo/kernel.h>
#include <norvo/atomic.h>
#include <norvo/cpumask.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/smp.h>
#include <norvo/spinlock.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/smp_ops.h>
#include <asm/tsc.h>
#include <asm/nmi.h>

static atomic_t start_count;
static atomic_t stop_count;
static arch_spinlock_t sync_lock = __ARCH_SPIN_LOCK_UNLOCKED;
static u64 last_tsc;
static u64 max_warp;
static int nr_warps;

static u64 tsc_read_ordered(void)
{
	// Neither earlier nor later loads may pass the read.
	mb();
	u64 t = rdtsc();
	mb();
	return t;
}

static void check_tsc_warp(unsigned int timeout)
{
	u64 start, now, prev, end;
	int i;

	start = tsc_read_ordered();
	end = start + (u64)tsc_khz * timeout;
	now = start;
	for (i = 0;; i++) {
		arch_spin_lock(&sync_lock);
		prev = last_tsc;
		now = tsc_read_ordered();
		last_tsc = now;
		arch_spin_unlock(&sync_lock);

		// Check the end only now and then: a slow check would hide warps.
		if (unlikely(!(i & 7))) {
			if (now > end || i > 10000000)
				break;
			cpu_relax();
			local_touch_nmi();
		}
		if (unlikely(prev > now)) {
			arch_spin_lock(&sync_lock);
			max_warp = max(max_warp, prev - now);
			nr_warps++;
			arch_spin_unlock(&sync_lock);
		}
	}
	WARN(!(now - start), "Warning: zero tsc calibration delta: %Ld [max: %Ld]\n",
	     (long long)(now - start), (long long)(end - start));
}

// 2 ms when another CPU of this package is linked already, 20 ms for the first of a package.
static unsigned int loop_timeout(int cpu)
{
	return cpumask_weight(cpu_core_mask(cpu)) > 1 ? 2 : 20;
}

void check_tsc_sync_source(int cpu)
{
	int cpus = 2;

	if (unsynchronized_tsc() || !boot_cpu_has(X86_FEATURE_TSC))
		return;
	if (tsc_clocksource_reliable) {
		if (cpu == nr_cpu_ids - 1 || system_state != SYSTEM_BOOTING)
			pr_info("Skipped synchronization checks as TSC is reliable.\n");
		return;
	}

	atomic_set(&stop_count, 0);
	while (atomic_read(&start_count) != cpus - 1)
		cpu_relax();
	atomic_inc(&start_count);

	check_tsc_warp(loop_timeout(cpu));

	while (atomic_read(&stop_count) != cpus - 1)
		cpu_relax();

	if (nr_warps) {
		pr_warn("TSC synchronization [CPU#%d -> CPU#%d]:\n", smp_processor_id(), cpu);
		pr_warn("Measured %Ld cycles TSC warp between CPUs, turning off TSC clock.\n",
			(long long)max_warp);
		mark_tsc_unstable("check_tsc_sync_source failed");
	} else {
		pr_debug("TSC synchronization [CPU#%d -> CPU#%d]: passed\n", smp_processor_id(), cpu);
	}

	atomic_set(&start_count, 0);
	nr_warps = 0;
	max_warp = 0;
	last_tsc = 0;
	atomic_inc(&stop_count);
}

void check_tsc_sync_target(void)
{
	int cpus = 2;

	if (unsynchronized_tsc() || !boot_cpu_has(X86_FEATURE_TSC) || tsc_clocksource_reliable)
		return;

	atomic_inc(&start_count);
	while (atomic_read(&start_count) != cpus)
		cpu_relax();

	check_tsc_warp(loop_timeout((int)smp_processor_id()));

	atomic_inc(&stop_count);
	while (atomic_read(&stop_count) != cpus)
		cpu_relax();
}
