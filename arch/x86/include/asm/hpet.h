// The High Precision Event Timer.
#pragma once

extern "C" {
// 1 when the HPET was found and enabled; it then provides the tick instead of the PIT.
int hpet_enable(void);
int is_hpet_enabled(void);
}
