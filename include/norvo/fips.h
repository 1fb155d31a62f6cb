// The system-wide FIPS mode flag, set only by the "fips=" boot parameter.
#pragma once

extern "C" {
extern int fips_enabled;
}
