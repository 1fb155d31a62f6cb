// The boot-time CPU checks run late in start-up.
#pragma once

extern "C" void check_bugs(void);
