// Local-global locks (see <norvo/lglock.h>). The per-CPU words start free in the static per-CPU
// image, which every CPU's area is copied from, so there is nothing to initialise.
#include <norvo/lglock.h>
#include <norvo/cpumask.h>

void lg_lock_init(struct lglock *, const char *) {}

void lg_local_lock(struct lglock *lg)
{
	arch_spin_lock(this_cpu_ptr(lg->lock));
}

void lg_local_unlock(struct lglock *lg)
{
	arch_spin_unlock(this_cpu_ptr(lg->lock));
}

void lg_local_lock_cpu(struct lglock *lg, int cpu)
{
	arch_spin_lock(per_cpu_ptr(lg->lock, cpu));
}

void lg_local_unlock_cpu(struct lglock *lg, int cpu)
{
	arch_spin_unlock(per_cpu_ptr(lg->lock, cpu));
}

void lg_global_lock(struct lglock *lg)
{
	int cpu;

	for_each_possible_cpu(cpu)
		arch_spin_lock(per_cpu_ptr(lg->lock, cpu));
}

void lg_global_unlock(struct lglock *lg)
{
	int cpu;

	for_each_possible_cpu(cpu)
		arch_spin_unlock(per_cpu_ptr(lg->lock, cpu));
}
