// Host inputs that live in read-only pages: a call that writes into one (an
// emulated GPU copying a device array back into it, say) faults at once
// instead of passing unnoticed.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

template <class T>
class ReadOnlyPages {
 public:
  explicit ReadOnlyPages(const std::vector<T>& values) : count_(values.size()) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // At least one page, so even an empty input has an address of its own.
    bytes_ = (values.size() * sizeof(T) + page - 1) / page * page;
    if (bytes_ == 0) bytes_ = page;
    void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    if (!values.empty()) std::memcpy(data_, values.data(), values.size() * sizeof(T));
    mprotect(data_, bytes_, PROT_READ);
  }
  ~ReadOnlyPages() { munmap(data_, bytes_); }
  ReadOnlyPages(const ReadOnlyPages&) = delete;
  ReadOnlyPages& operator=(const ReadOnlyPages&) = delete;

  const T* data() const { return data_; }
  // For exports that take a non-const pointer to an array they only read.
  T* mutable_data() const { return data_; }
  std::vector<T> values() const { return std::vector<T>(data_, data_ + count_); }

 private:
  T* data_ = nullptr;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};
