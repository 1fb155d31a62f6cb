// What testmod_lib exports to testmod_user.
#pragma once

extern "C" {
// Counts the calls, so that the user's greeting shows the library's state is shared.
int testmod_lib_greet(const char *from);
}
