/* liblzma's single-threaded build declares a helper around sigprocmask() that no decoder path
 * calls; inside the kernel there is no signal mask for it to change. */
#ifndef NORVO_DEPS_SIGNAL_H
#define NORVO_DEPS_SIGNAL_H
typedef unsigned long sigset_t;
static inline int sigprocmask(int how, const sigset_t *set, sigset_t *oset)
{
	(void)how;
	(void)set;
	(void)oset;
	return 0;
}
#endif
