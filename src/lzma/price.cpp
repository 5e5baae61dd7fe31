// Compile-time checks of the bit price table: a wrong entry changes every parse decision
// without breaking decodability, so it is pinned here against known values.
#include "lzma/price.h"

static_assert(price_table[0] == 128 && price_table[1] == 103 && price_table[2] == 91 &&
              price_table[3] == 84 && price_table[4] == 78 && price_table[5] == 73);
static_assert(price_table[64] == 16, "probability one half costs one bit");
static_assert(price_table[122] == 2 && price_table[123] == 1 && price_table[127] == 1);
