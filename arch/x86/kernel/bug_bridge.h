// Until the shared assertion header exists: the fatal assertion is the ud2 trap that the oops path
// reports; a warning prints its place. Removed once <norvo/bug.h> is in the tree.
#pragma once
#if __has_include(<norvo/bug.h>)
#include <norvo/bug.h>
#else
#include <norvo/printk.h>
#define BUG()                                   \
	do {                                    \
		asm volatile("ud2");            \
		__builtin_unreachable();        \
	} while (0)
#define BUG_ON(c)                               \
	do {                                    \
		if (unlikely(c))                \
			BUG();                  \
	} while (0)
#define WARN_ON(c)                                                                          \
	({                                                                                  \
		bool __w = !!(c);                                                           \
		if (unlikely(__w))                                                          \
			printk(KERN_WARNING "WARNING: at %s:%d\n", __FILE__, __LINE__);    \
		__w;                                                                        \
	})
#define WARN_ON_ONCE(c)                                                                     \
	({                                                                                  \
		static bool __once;                                                         \
		bool __w = !!(c);                                                           \
		if (unlikely(__w) && !__once) {                                             \
			__once = true;                                                      \
			printk(KERN_WARNING "WARNING: at %s:%d\n", __FILE__, __LINE__);    \
		}                                                                           \
		__w;                                                                        \
	})
#define WARN(c, fmt, ...)                                                                   \
	({                                                                                  \
		bool __w = !!(c);                                                           \
		if (unlikely(__w)) {                                                        \
			printk(KERN_WARNING "WARNING: at %s:%d\n", __FILE__, __LINE__);    \
			printk(fmt, ##__VA_ARGS__);                                         \
		}                                                                           \
		__w;                                                                        \
	})
#define WARN_ONCE(c, fmt, ...)                                                              \
	({                                                                                  \
		static bool __once;                                                         \
		bool __w = !!(c);                                                           \
		if (unlikely(__w) && !__once) {                                             \
			__once = true;                                                      \
			printk(KERN_WARNING "WARNING: at %s:%d\n", __FILE__, __LINE__);    \
			printk(fmt, ##__VA_ARGS__);                                         \
		}                                                                           \
		__w;                                                                        \
	})
#endif
