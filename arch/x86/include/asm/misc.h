// Small text-layout helpers of the architecture code.
#pragma once

extern "C" {
// Width of val printed in decimal, counting the minus sign of a negative value.
int num_digits(int val);
}
