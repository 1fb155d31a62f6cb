// Open files by descriptor.
#pragma once
#include <norvo/fdtable.h>
