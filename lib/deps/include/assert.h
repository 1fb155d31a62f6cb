/* Assertions of the linked libraries are compiled out, as in their release builds. */
#ifndef NORVO_DEPS_ASSERT_H
#define NORVO_DEPS_ASSERT_H
#define assert(x) ((void)0)
#endif
