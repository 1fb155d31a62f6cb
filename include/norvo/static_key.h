#pragma once
#include <norvo/jump_label.h>
