#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <optional>
#include <vector>

#include <hostsycl/kept_storage.hpp>

#include "fixtures.hpp"

namespace {

using Buffers = EmulationTest;

// Adds 1 to every element of a 1-D float buffer on the queue's device.
void increment(sycl::queue& q, sycl::buffer<float>& b) {
  q.submit([&](sycl::handler& h) {
    sycl::accessor a(b, h, sycl::read_write);
    h.parallel_for(b.get_range(), [=](sycl::id<1> i) { a[i] += 1.0f; });
  });
}

enum class Setup { plain, final_null, write_back_off, final_other, const_source, use_host_ptr };

struct WriteBackCase {
  const char* name;
  Setup setup;
  bool gpu;
  float expected_host;   // the host array after the buffer dies
  float expected_other;  // a second array, target of set_final_data(ptr)
};

class WriteBack : public Buffers, public ::testing::WithParamInterface<WriteBackCase> {};

TEST_P(WriteBack, LastHandleDecides) {
  const WriteBackCase& c = GetParam();
  sycl::device dev = c.gpu ? install_gpu() : sycl::device::get_devices().at(0);
  sycl::queue q(dev);
  std::vector<float> host(8, 1.0f), other(8, 0.0f);
  {
    std::optional<sycl::buffer<float>> b;
    switch (c.setup) {
      case Setup::const_source: b.emplace(static_cast<const float*>(host.data()), sycl::range<1>(8)); break;
      case Setup::use_host_ptr:
        b.emplace(host.data(), sycl::range<1>(8), sycl::property_list{sycl::property::buffer::use_host_ptr()});
        break;
      default: b.emplace(host.data(), sycl::range<1>(8)); break;
    }
    if (c.setup == Setup::final_null) b->set_final_data(nullptr);
    if (c.setup == Setup::write_back_off) b->set_write_back(false);
    if (c.setup == Setup::final_other) b->set_final_data(other.data());
    sycl::buffer<float> copy = *b;  // shares storage; the last of the two writes back
    increment(q, copy);
    b.reset();
    increment(q, copy);
    if (c.setup != Setup::use_host_ptr || c.gpu) {
      EXPECT_EQ(host[0], 1.0f) << "written before the last handle died";
    }
  }
  for (float v : host) EXPECT_EQ(v, c.expected_host) << c.name;
  for (float v : other) EXPECT_EQ(v, c.expected_other) << c.name;
  EXPECT_EQ(hostsycl::device_bytes_in_use(dev), 0u);
}

const WriteBackCase write_back_cases[] = {
    {"plain_cpu", Setup::plain, false, 3.0f, 0.0f},
    {"plain_gpu", Setup::plain, true, 3.0f, 0.0f},
    {"final_null_cpu", Setup::final_null, false, 1.0f, 0.0f},
    {"final_null_gpu", Setup::final_null, true, 1.0f, 0.0f},
    {"write_back_off_cpu", Setup::write_back_off, false, 1.0f, 0.0f},
    {"write_back_off_gpu", Setup::write_back_off, true, 1.0f, 0.0f},
    {"final_other_cpu", Setup::final_other, false, 1.0f, 3.0f},
    {"final_other_gpu", Setup::final_other, true, 1.0f, 3.0f},
    {"const_source_cpu", Setup::const_source, false, 1.0f, 0.0f},
    {"const_source_gpu", Setup::const_source, true, 1.0f, 0.0f},
    {"use_host_ptr_cpu", Setup::use_host_ptr, false, 3.0f, 0.0f},
    {"use_host_ptr_gpu", Setup::use_host_ptr, true, 3.0f, 0.0f},
};
INSTANTIATE_TEST_SUITE_P(Semantics, WriteBack, ::testing::ValuesIn(write_back_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Buffers, UseHostPtrIsZeroCopyOnCpuOnly) {
  std::vector<float> host(4, 0.0f);
  {
    sycl::queue cpu(sycl::cpu_selector_v);
    sycl::buffer<float> b(host.data(), sycl::range<1>(4), {sycl::property::buffer::use_host_ptr()});
    increment(cpu, b);
    // The kernel wrote straight into host memory.
    EXPECT_EQ(host[2], 1.0f);
  }
  const sycl::device gpu = install_gpu();
  sycl::queue q(gpu);
  {
    sycl::buffer<float> b(host.data(), sycl::range<1>(4), {sycl::property::buffer::use_host_ptr()});
    increment(q, b);
    EXPECT_EQ(host[2], 1.0f) << "device storage must be separate";
    EXPECT_EQ(hostsycl::device_bytes_in_use(gpu), 4 * sizeof(float));
    {
      sycl::host_accessor h(b, sycl::read_only);
      EXPECT_EQ(h[2], 2.0f);
    }
    EXPECT_EQ(host[2], 2.0f) << "the host accessor brings the data back into host memory";
    increment(q, b);
  }
  EXPECT_EQ(host[2], 3.0f);
  EXPECT_EQ(hostsycl::device_bytes_in_use(gpu), 0u);
}

TEST_F(Buffers, TwoDimensionalIndexingIsRowMajor) {
  constexpr std::size_t rows = 3, cols = 5;
  std::vector<int> host(rows * cols, -1);
  for (bool gpu : {false, true}) {
    sycl::queue q(gpu ? install_gpu() : sycl::device(sycl::cpu_selector_v));
    {
      sycl::buffer<int, 2> b(host.data(), sycl::range<2>(rows, cols));
      q.submit([&](sycl::handler& h) {
        sycl::accessor a(b, h, sycl::write_only, sycl::no_init);
        h.parallel_for(sycl::range<2>(rows, cols), [=](sycl::item<2> it) {
          const int value = static_cast<int>(it[0] * 100 + it[1]);
          if (it[1] % 2) a[it.get_id()] = value;
          else a[it[0]][it[1]] = value;
        });
      });
      EXPECT_EQ(b.get_range(), sycl::range<2>(rows, cols));
      EXPECT_EQ(b.size(), rows * cols);
      EXPECT_EQ(b.byte_size(), rows * cols * sizeof(int));
    }
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < cols; ++c) EXPECT_EQ(host[r * cols + c], static_cast<int>(r * 100 + c));
  }
}

// A prefetch is a hint: from any element, of any count (none, within one
// cache line, across several), it changes no value.
TEST_F(Buffers, GlobalPointersPrefetchWithoutEffect) {
  constexpr std::size_t n = 1000;
  std::vector<float> host(n);
  std::iota(host.begin(), host.end(), 0.0f);
  {
    sycl::buffer<float> b(host.data(), sycl::range<1>(n));
    sycl::queue q;
    q.submit([&](sycl::handler& h) {
      sycl::accessor a(b, h, sycl::read_write);
      h.parallel_for(sycl::range<1>(n), [=](sycl::id<1> i) {
        const auto p = a.get_multi_ptr<sycl::access::decorated::no>() + static_cast<std::ptrdiff_t>(i[0]);
        p.prefetch(i[0] % 3 == 0 ? 0 : (i[0] % 3 == 1 ? 1 : n - i[0]));
        *p = *p * 2.0f;
      });
    });
  }
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(host[i], 2.0f * static_cast<float>(i));
}

struct alignas(16) Particle {
  float x, y, z, w;
};

TEST_F(Buffers, AlignedRecordsAndRangeOnlyBuffers) {
  sycl::queue q(install_gpu());
  std::vector<Particle> out(6);
  {
    sycl::buffer<Particle> scratch{sycl::range<1>(6)};
    sycl::buffer<Particle> result(out.data(), sycl::range<1>(6));
    q.submit([&](sycl::handler& h) {
      sycl::accessor s(scratch, h, sycl::write_only, sycl::no_init);
      h.parallel_for(sycl::range<1>(6), [=](sycl::id<1> i) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&s[i]) % 16, 0u);
        s[i] = Particle{float(i[0]), 1, 2, 3};
      });
    });
    q.submit([&](sycl::handler& h) {
      sycl::accessor s(scratch, h, sycl::read_only);
      auto r = result.get_access<sycl::access_mode::write>(h);
      h.parallel_for(sycl::range<1>(6), [=](sycl::id<1> i) { r[i] = Particle{s[i].x * 2, s[i].y, s[i].z, s[i].w}; });
    });
  }
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].x, 2.0f * i);
}

TEST_F(Buffers, ZeroExtentBuffers) {
  sycl::queue q;
  float dummy = 5.0f;
  sycl::buffer<float> empty(&dummy, sycl::range<1>(0));
  sycl::buffer<float, 2> empty2{sycl::range<2>(0, 4)};
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty2.get_range(), sycl::range<2>(0, 4));
  // A kernel over no items is refused; the buffers' host data stays.
  EXPECT_EQ(thrown_code([&] {
              q.submit([&](sycl::handler& h) {
                sycl::accessor a(empty, h);
                h.parallel_for(empty.get_range(), [=](sycl::id<1> i) { a[i] = 1.0f; });
              });
            }),
            sycl::errc::nd_range);
  EXPECT_EQ(dummy, 5.0f);
}

TEST_F(Buffers, DeviceMemoryLimitRefusesBuffers) {
  const sycl::device gpu = install_gpu(1024);
  sycl::queue q(gpu);
  sycl::buffer<float> fits{sycl::range<1>(200)};      // 800 bytes
  sycl::buffer<float> too_big{sycl::range<1>(100)};   // 400 more: over the limit
  auto touch = [&](sycl::buffer<float>& b) {
    q.submit([&](sycl::handler& h) {
      sycl::accessor a(b, h, sycl::write_only, sycl::no_init);
      h.parallel_for(b.get_range(), [=](sycl::id<1> i) { a[i] = 0.0f; });
    });
  };
  EXPECT_EQ(thrown_code([&] { touch(fits); }), sycl::errc::success);
  EXPECT_EQ(hostsycl::device_bytes_in_use(gpu), 800u);
  EXPECT_EQ(thrown_code([&] { touch(too_big); }), sycl::errc::memory_allocation);
  EXPECT_EQ(hostsycl::device_bytes_in_use(gpu), 800u);

  // Injected failure on an allocation that would fit.
  sycl::buffer<float> small{sycl::range<1>(4)};
  hostsycl::fail_allocations(gpu, 1);
  EXPECT_EQ(thrown_code([&] { touch(small); }), sycl::errc::memory_allocation);
  EXPECT_EQ(thrown_code([&] { touch(small); }), sycl::errc::success);
}

// Freed storage of 64 KiB and more is kept for the next allocation of the same
// page count; a kept block must never serve two live allocations, and what is
// kept stays within the limit.
TEST_F(Buffers, FreedStorageServesOnlyTheNextAllocationOfItsPages) {
  sycl::queue q;
  auto storage_of = [](sycl::buffer<float>& b) {
    sycl::host_accessor h(b, sycl::write_only, sycl::no_init);
    return static_cast<const void*>(&h[0]);
  };
  struct Case {
    const char* name;
    std::size_t freed, next;  // floats
  };
  const Case cases[] = {
      {"same size", std::size_t{1} << 20, std::size_t{1} << 20},
      {"another size within the same pages", (std::size_t{1} << 18) + 1, (std::size_t{1} << 18) + 1000},
      {"the smallest size kept", std::size_t{16} << 10, std::size_t{16} << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const void* freed;
    {
      sycl::buffer<float> first{sycl::range<1>(c.freed)};
      freed = storage_of(first);
    }
    sycl::buffer<float> second{sycl::range<1>(c.next)};
    EXPECT_EQ(storage_of(second), freed);
    sycl::buffer<float> third{sycl::range<1>(c.next)};
    EXPECT_NE(storage_of(third), freed) << "the block is in use";
  }

  // USM allocations share the kept blocks and keep their alignment.
  void* device = sycl::malloc_device(std::size_t{1} << 20, q);
  sycl::free(device, q);
  void* shared = sycl::aligned_alloc_shared(4096, std::size_t{1} << 20, q);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(shared), reinterpret_cast<std::uintptr_t>(device) & ~std::uintptr_t{4095})
      << "the same block, moved back to its page start";
  void* wide = sycl::aligned_alloc_host(8192, std::size_t{1} << 20, q);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide) % 8192, 0u);
  sycl::free(wide, q);
  sycl::free(shared, q);
}

// Equal large arrays must not all start at the same offset within a page
// (their cells would share cache sets), yet every requested alignment holds,
// fresh or kept.
TEST_F(Buffers, LargeBlocksStartAtVaryingPageOffsets) {
  sycl::queue q;
  struct Case {
    std::size_t alignment;  // 0: sycl::malloc_device
    std::size_t bytes;      // a size no other test asks for
    bool varies;            // offsets within a page differ between the blocks
  };
  const Case cases[] = {
      {0, (std::size_t{1} << 20) + 3 * 4096, true},
      {4, (std::size_t{1} << 20) + 5 * 4096 + 12, true},
      {256, (std::size_t{64} << 10) + 7 * 4096, true},
      {4096, (std::size_t{1} << 20) + 9 * 4096, false},
      {8192, (std::size_t{1} << 20) + 11 * 4096, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alignment);
    const std::size_t alignment = c.alignment < 64 ? 64 : c.alignment;
    for (int round = 0; round < 2; ++round) {  // fresh, then kept
      std::vector<void*> blocks;
      std::vector<std::uintptr_t> offsets;
      for (int i = 0; i < 4; ++i) {
        void* p = c.alignment ? sycl::aligned_alloc_device(c.alignment, c.bytes, q) : sycl::malloc_device(c.bytes, q);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignment, 0u);
        std::memset(p, 1, c.bytes);  // the whole block is addressable
        blocks.push_back(p);
        offsets.push_back(reinterpret_cast<std::uintptr_t>(p) % 4096);
      }
      std::sort(offsets.begin(), offsets.end());
      const bool distinct = std::adjacent_find(offsets.begin(), offsets.end()) == offsets.end();
      EXPECT_EQ(distinct, c.varies) << "round " << round;
      for (void* p : blocks) sycl::free(p, q);
    }
  }
}

// A buffer whose storage is first allocated for a command group starts apart,
// modulo a page, from the arrays the group reached before it, and a row off
// them where the rows are as long: a load after a store to an address equal
// modulo 4 KiB waits for the store. The host array may lie at any offset.
TEST_F(Buffers, FreshStorageStartsApartFromItsCommandGroupsArrays) {
  sycl::queue q;
  struct Case {
    std::size_t host_offset;  // of the host array within its page
    std::size_t columns;      // of the host array (floats)
    std::size_t new_columns;  // of the buffer placed after it (int32)
  };
  const Case cases[] = {
      {0, 512, 512},      {48, 512, 512},   {320, 512, 512},  {2048, 512, 512}, {4048, 512, 512},
      {1024, 1024, 1024}, {64, 300, 300},   {3000, 300, 300}, {0, 512, 1024},
  };
  constexpr std::size_t rows = 64;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.host_offset << " " << c.columns << " " << c.new_columns);
    const std::size_t cells = rows * c.columns;
    // aligned_alloc takes whole multiples of the alignment.
    auto* page = static_cast<std::byte*>(std::aligned_alloc(4096, (cells * sizeof(float) / 4096 + 2) * 4096));
    ASSERT_NE(page, nullptr);
    auto* host = reinterpret_cast<float*>(page + c.host_offset);
    std::iota(host, host + cells, 0.0f);
    const auto host_start = reinterpret_cast<std::uintptr_t>(host);
    for (int round = 0; round < 2; ++round) {  // fresh, then kept
      sycl::buffer<float, 2> heights{host, sycl::range<2>(rows, c.columns), {sycl::property::buffer::use_host_ptr()}};
      sycl::buffer<std::int32_t, 2> counts{sycl::range<2>(rows, c.new_columns)};
      std::uintptr_t start = 0;
      q.submit([&](sycl::handler& h) {
        sycl::accessor in{heights, h, sycl::read_only};
        sycl::accessor out{counts, h, sycl::write_only, sycl::no_init};
        start = reinterpret_cast<std::uintptr_t>(out.get_pointer().get());
        h.parallel_for(sycl::range<2>(rows, std::min(c.columns, c.new_columns)),
                       [=](sycl::id<2> i) { out[i] = static_cast<std::int32_t>(in[i]); });
      });
      const auto apart = [](std::uintptr_t a, std::uintptr_t b) {
        const std::size_t d = (a - b) % 4096;
        return std::min(d, 4096 - d);
      };
      EXPECT_GE(apart(start, host_start), 256u) << "round " << round;
      if (c.new_columns == c.columns) {
        const std::size_t row = c.columns * sizeof(float);
        EXPECT_GE(apart(start, host_start + row), 256u) << "round " << round;
        EXPECT_GE(apart(start, host_start - row), 256u) << "round " << round;
      }
      sycl::host_accessor read{counts, sycl::read_only};
      EXPECT_EQ(read[sycl::id<2>(rows - 1, 1)], static_cast<std::int32_t>((rows - 1) * c.columns + 1));
    }
    std::free(page);
  }
}

TEST_F(Buffers, KeptStorageStaysWithinItsLimit) {
  sycl::queue q;
  constexpr std::size_t block = std::size_t{40} << 20;
  constexpr std::size_t count = hostsycl::kept_storage_limit / block + 2;
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < count; ++i) blocks.push_back(sycl::malloc_host(block, q));
  for (void* b : blocks) sycl::free(b, q);
  EXPECT_LE(hostsycl::kept_storage_bytes(), hostsycl::kept_storage_limit);
  EXPECT_GT(hostsycl::kept_storage_bytes(), hostsycl::kept_storage_limit - block) << "the newest are kept";
  // A block over the limit is never kept.
  const std::size_t before = hostsycl::kept_storage_bytes();
  sycl::free(sycl::malloc_host(hostsycl::kept_storage_limit + 1, q), q);
  EXPECT_EQ(hostsycl::kept_storage_bytes(), before);
}

// What is kept must not make an allocation fail that fits once it is given
// back: a child process with a capped address space frees three large blocks
// of sizes nothing else asks for, then asks for more than the cap leaves.
TEST_F(Buffers, KeptStorageGoesBackWhenMemoryRunsOut) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves address space of its own";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        sycl::queue q;
        constexpr std::size_t block = std::size_t{64} << 20;
        for (std::size_t i = 0; i < 3; ++i) sycl::free(sycl::malloc_host(block + i * 4096, q), q);
        std::size_t mapped_pages = 0;
        if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
          if (std::fscanf(f, "%zu", &mapped_pages) != 1) mapped_pages = 0;
          std::fclose(f);
        }
        if (mapped_pages == 0 || hostsycl::kept_storage_bytes() < 3 * block) std::_Exit(2);
        rlimit cap{};
        cap.rlim_cur = cap.rlim_max = mapped_pages * 4096 + (std::size_t{128} << 20);
        if (setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(3);
        void* p = sycl::malloc_host(std::size_t{200} << 20, q);
        std::_Exit(p != nullptr && hostsycl::kept_storage_bytes() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
