// The byte encoding of a fuzz program, shared by the target and the seed
// writer (make_seeds.py mirrors it).
//
// A program is a sequence of calls, at most kFuzzMaxOps. Each call starts with
// one byte whose value modulo FUZZ_OP_COUNT names it; its arguments follow as
// the target reads them (one byte for a choice, little-endian for wider
// values). Past the end of the input every read yields zero, so any byte
// string is a program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr int kFuzzMaxOps = 48;
inline constexpr int kFuzzProcs = 3;  // "qel-agent", "dd", "qel-agent2"

enum fuzz_op {
  FUZZ_OP_IOCTL,
  FUZZ_OP_OPEN,
  FUZZ_OP_CLOSE,
  FUZZ_OP_IO,
  FUZZ_OP_FS_WRITE,
  FUZZ_OP_SETTLE,
  FUZZ_OP_COUNT,
};

enum fuzz_fd_kind { FUZZ_FD_CTL, FUZZ_FD_REPLICA, FUZZ_FD_DISK, FUZZ_FD_FILE };

class fuzz_reader {
 public:
  fuzz_reader(const uint8_t *data, size_t size) : p_(data), n_(size) {}
  bool empty() const { return n_ == 0; }
  uint8_t u8() {
    if (!n_) return 0;
    n_--;
    return *p_++;
  }
  uint16_t u16() { return (uint16_t)(u8() | u8() << 8); }
  uint32_t u32() { return (uint32_t)u16() | (uint32_t)u16() << 16; }
  uint64_t u64() { return (uint64_t)u32() | (uint64_t)u32() << 32; }
  // Copies up to n bytes of the input (the rest of dst is left as it is).
  void bytes(void *dst, size_t n) {
    size_t k = n < n_ ? n : n_;
    memcpy(dst, p_, k);
    p_ += k;
    n_ -= k;
  }

 private:
  const uint8_t *p_;
  size_t n_;
};
