// A host array with canary bytes on both sides, for calls that must write
// exactly their own cells. Under AddressSanitizer the canaries are also
// poisoned, so a stray access is reported where it happens.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define VANTOR_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTOR_TEST_ASAN 1
#endif
#endif
#ifdef VANTOR_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

template <class T>
class GuardedArray {
 public:
  // Wide enough that a row or a vector of overrun lands in it.
  static constexpr std::size_t kGuardBytes = 256;
  static constexpr unsigned char kCanary = 0xA5;

  explicit GuardedArray(std::size_t count, T fill = T{})
      : count_(count),
        bytes_(2 * kGuardBytes + count * sizeof(T)),
        storage_(new (kAlignment) std::byte[bytes_]) {
    std::memset(storage_, kCanary, bytes_);
    std::fill(data(), data() + count_, fill);
    poison(true);
  }
  explicit GuardedArray(std::span<const T> values) : GuardedArray(values.size()) {
    std::copy(values.begin(), values.end(), data());
  }
  ~GuardedArray() {
    poison(false);
    operator delete[](storage_, kAlignment);
  }
  GuardedArray(const GuardedArray&) = delete;
  GuardedArray& operator=(const GuardedArray&) = delete;

  // Never null, also for no cells.
  T* data() { return reinterpret_cast<T*>(storage_ + kGuardBytes); }
  const T* data() const { return reinterpret_cast<const T*>(storage_ + kGuardBytes); }
  std::size_t size() const { return count_; }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  std::vector<T> values() const { return std::vector<T>(data(), data() + count_); }

  bool guards_intact() const {
    poison(false);
    const std::byte* tail = storage_ + kGuardBytes + count_ * sizeof(T);
    bool intact = true;
    for (std::size_t i = 0; i < kGuardBytes; ++i) {
      intact = intact && storage_[i] == std::byte{kCanary} && tail[i] == std::byte{kCanary};
    }
    poison(true);
    return intact;
  }

 private:
  static constexpr std::align_val_t kAlignment{64};

  void poison([[maybe_unused]] bool on) const {
#ifdef VANTOR_TEST_ASAN
    const std::byte* tail = storage_ + kGuardBytes + count_ * sizeof(T);
    if (on) {
      ASAN_POISON_MEMORY_REGION(storage_, kGuardBytes);
      ASAN_POISON_MEMORY_REGION(tail, kGuardBytes);
    } else {
      ASAN_UNPOISON_MEMORY_REGION(storage_, bytes_);
    }
#endif
  }

  std::size_t count_;
  std::size_t bytes_;
  std::byte* storage_;
};
