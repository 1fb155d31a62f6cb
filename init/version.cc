// The system's name and version as start-up prints them. The release (NORVO_RELEASE) is given
// by the build, in one place, for every file that prints or compares it.
#include <norvo/types.h>

#ifndef NORVO_COMPILE_BY
#define NORVO_COMPILE_BY "norvo@build"
#endif
#ifndef NORVO_COMPILER
#define NORVO_COMPILER "gcc version " __VERSION__ " (unknown distribution)"
#endif
// The version string the build makes (package version and build date); the syntax-only checks
// run without it.
#if __has_include("generated/compile.h")
#include "generated/compile.h"
#endif
#ifndef NORVO_VERSION
#define NORVO_VERSION "#1 SMP"
#endif

extern "C" {
extern const char norvo_banner[];
extern const char norvo_proc_banner[];
}

// The compiler's text ends with its own closing parenthesis (the distribution's version); the
// blank before the next one keeps the two apart, as programs that parse these lines expect.
const char norvo_banner[] = "Norvo version " NORVO_RELEASE " (" NORVO_COMPILE_BY ") (" NORVO_COMPILER
			    " ) " NORVO_VERSION "\n";
const char norvo_proc_banner[] = "%s version %s (" NORVO_COMPILE_BY ") (" NORVO_COMPILER " ) %s\n";
