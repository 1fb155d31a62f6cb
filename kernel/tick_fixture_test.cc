// The tick fixture of the in-kernel tests (see <norvo/ktest_tick.h>). The pump is one thread,
// started and stopped by the test that needs it; nested starts share it.
#include <norvo/ktest_tick.h>
#include <norvo/kernel.h>
#include <norvo/jiffies.h>
#include <norvo/delay.h>
#include <norvo/hardirq.h>
#include <norvo/irqflags.h>
#include <norvo/kthread.h>
#include <norvo/mutex.h>
#include <norvo/sched.h>
#include <norvo/timer.h>
#include <norvo/timekeeping.h>
#include <norvo/err.h>
#include <norvo/bug.h>

// One jiffy at 250 Hz.
#define KTEST_TICK_US (1000000 / HZ)
// More virtual time than any test jump of the clock charges a task (about 73 minutes).
#define KTEST_PUMP_STEP (1ULL << 42)

static int tick_state; // 0 unknown, 1 a tick runs, -1 none
static DEFINE_MUTEX(pump_mutex);
static struct task_struct *pump_task;
static int pump_users;

bool ktest_tick_is_running(void)
{
	if (!READ_ONCE(tick_state)) {
		unsigned long j = jiffies;

		// A running tick moves jiffies within a jiffy; a quarter second of waiting leaves room
		// for a delay loop that runs fast.
		for (int i = 0; i < HZ / 4 && jiffies == j; i++)
			udelay(1000);
		WRITE_ONCE(tick_state, jiffies != j ? 1 : -1);
	}
	return READ_ONCE(tick_state) > 0;
}

void ktest_tick_once(void)
{
	unsigned long flags;

	if (ktest_tick_is_running())
		return;
	local_irq_save(flags);
	irq_enter();
	xtime_update(1);
	update_process_times(0);
	irq_exit();
	local_irq_restore(flags);
}

void ktest_tick_busy(unsigned int ms)
{
	unsigned int ticks = ms * 1000 / KTEST_TICK_US;

	if (ktest_tick_is_running()) {
		mdelay(ms);
		return;
	}
	for (unsigned int i = 0; i < ticks; i++) {
		udelay(KTEST_TICK_US);
		ktest_tick_once();
	}
}

static int ktest_tick_pump(void *)
{
	while (!kthread_should_stop()) {
		udelay(KTEST_TICK_US);
		ktest_tick_once();
		// Whoever the tick woke runs before the next one, whatever its virtual run time: a
		// task charged with a jump of the test clock could otherwise wait for the pump's to
		// catch up. Stepping far behind every other task makes the yield give way.
		current->se.vruntime += KTEST_PUMP_STEP;
		yield();
	}
	return 0;
}

void ktest_tick_pump_start(void)
{
	if (ktest_tick_is_running())
		return;
	mutex_lock(&pump_mutex);
	if (!pump_users++) {
		pump_task = kthread_run(ktest_tick_pump, NULL, "ktest_tick");
		BUG_ON(IS_ERR(pump_task));
	}
	mutex_unlock(&pump_mutex);
}

void ktest_tick_pump_stop(void)
{
	if (ktest_tick_is_running())
		return;
	mutex_lock(&pump_mutex);
	if (!--pump_users) {
		kthread_stop(pump_task);
		pump_task = NULL;
	}
	mutex_unlock(&pump_mutex);
}
