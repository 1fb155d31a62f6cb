// An orderly restart from a running system: the other CPUs, the interrupt controllers and the
// HPET are shut down before the first reset method runs (judged by the boot that selects it).
#include <norvo/ktest.h>
#include <norvo/reboot.h>
#include <norvo/printk.h>

static void orderly_restart(struct ktest *t)
{
	kernel_restart(nullptr);
	KTEST_EXPECT_MSG(t, false, "the machine is still running after the restart");
}

KTEST_SUITE(crash_reboot, KTEST_CASE(orderly_restart));
