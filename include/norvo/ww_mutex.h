// Wound/wait mutexes: a task takes several mutexes of one class in any order inside an acquire
// context; a lock-order conflict between two contexts is resolved by making the younger context
// (larger stamp) back off with -EDEADLK, release everything it holds and start again, while the
// older one waits.
//
//	ww_acquire_init(&ctx, &my_class);
//	retry:
//	... ww_mutex_lock(&a, &ctx) ... ww_mutex_lock(&b, &ctx) ...
//	on -EDEADLK: ww_mutex_unlock() every mutex held with ctx, then goto retry
//	ww_acquire_done(&ctx); ... ww_mutex_unlock() each ...; ww_acquire_fini(&ctx);
//
// A ww_mutex taken without a context (mutex_lock on base, or a null ctx) follows no stamp rule.
#pragma once
#include <norvo/mutex.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/sched.h>

struct ww_class {
	atomic_t stamp; // every new context of the class draws the next value
	struct lock_class_key *acquire_key;
	struct lock_class_key *mutex_key;
	const char *acquire_name;
	const char *mutex_name;
};

struct ww_acquire_ctx {
	struct task_struct *task;
	unsigned long stamp; // smaller is older, compared with wrap-around
	unsigned int acquired;
};

struct ww_mutex {
	struct mutex base;
	struct ww_acquire_ctx *ctx; // the context that holds it, or null
};

#define __WW_CLASS_INITIALIZER(ww_class) \
	{ .stamp = ATOMIC_INIT(0), .acquire_key = NULL, .mutex_key = NULL, \
	  .acquire_name = #ww_class "_acquire", .mutex_name = #ww_class "_mutex" }
#define DEFINE_WW_CLASS(classname) struct ww_class classname = __WW_CLASS_INITIALIZER(classname)
#define __WW_MUTEX_INITIALIZER(lockname, class) { .base = __MUTEX_INITIALIZER(lockname.base), .ctx = NULL }
#define DEFINE_WW_MUTEX(mutexname, ww_class) \
	struct ww_mutex mutexname = __WW_MUTEX_INITIALIZER(mutexname, ww_class)

extern "C" {
// 0, -EDEADLK (back off), -EALREADY (this context holds it already); the interruptible form also
// -EINTR.
int __ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
int __ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
void ww_mutex_unlock(struct ww_mutex *lock);
}

static __always_inline void ww_mutex_init(struct ww_mutex *lock, struct ww_class *ww_class)
{
	__mutex_init(&lock->base, ww_class->mutex_name, ww_class->mutex_key);
	lock->ctx = NULL;
}

static __always_inline void ww_acquire_init(struct ww_acquire_ctx *ctx, struct ww_class *ww_class)
{
	ctx->task = current;
	ctx->stamp = (unsigned long)atomic_inc_return(&ww_class->stamp);
	ctx->acquired = 0;
}

// Marks the end of the acquire phase; nothing to do without lock debugging.
static __always_inline void ww_acquire_done(struct ww_acquire_ctx *) {}

// Every mutex taken with the context must have been released.
static __always_inline void ww_acquire_fini(struct ww_acquire_ctx *ctx)
{
	WARN_ON(ctx->acquired);
}

static __always_inline int ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	if (ctx)
		return __ww_mutex_lock(lock, ctx);
	mutex_lock(&lock->base);
	return 0;
}

static __always_inline int ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	if (ctx)
		return __ww_mutex_lock_interruptible(lock, ctx);
	return mutex_lock_interruptible(&lock->base);
}

static __always_inline int ww_mutex_trylock(struct ww_mutex *lock)
{
	return mutex_trylock(&lock->base);
}

static __always_inline bool ww_mutex_is_locked(struct ww_mutex *lock)
{
	return mutex_is_locked(&lock->base);
}
