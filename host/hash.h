// The kernel's multiplicative 64-bit hash.
#pragma once

#include "host/types.h"

#define GOLDEN_RATIO_PRIME_64 0x9e37fffffffc0001ULL

static inline u64 hash_64(u64 val, unsigned int bits) {
  return (val * GOLDEN_RATIO_PRIME_64) >> (64 - bits);
}
