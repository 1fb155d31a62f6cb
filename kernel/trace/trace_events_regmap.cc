// The register maps' events, made here once with the map's layout at hand; the register-map
// code only fires the points.
#include "../../drivers/base/regmap/internal.h"
#define CREATE_TRACE_POINTS
#include <trace/events/regmap.h>
