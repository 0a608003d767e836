#include "resampling/resampling.hpp"

namespace resampling {

sycl::buffer<float, 2> downsample_magic(sycl::buffer<float, 2>& in, sycl::queue& queue) {
  const sycl::range<2> in_size = in.get_range();
  if (in_size.size() == 1) {
    return in;
  }
  const sycl::range<2> out_size(in_size[0] >> 1, in_size[1] >> 1);
  // A single row or column would halve to an image of no cells. A buffer of
  // no cells is not portable SYCL (one runtime makes it 1 x 1, which would
  // pass for a placeholder), so none is made; the pyramids never halve that
  // far.
  if (out_size.size() == 0) {
    throw sycl::exception(sycl::make_error_code(sycl::errc::invalid),
                          "A single row or column has no coarser image");
  }
  sycl::buffer<float, 2> out(out_size);
  queue.submit([&](sycl::handler& h) {
    sycl::accessor src{in, h, sycl::read_only};
    sycl::accessor dst{out, h, sycl::write_only, sycl::no_init};
    h.parallel_for(out_size, [=](sycl::item<2> it) {
      const sycl::int2 p(static_cast<int>(it[1]), static_cast<int>(it[0]));
      dst[it] = downsample_value_magic(src, p);
    });
  });
  return out;
}

void downsample_magic(sycl::buffer<float, 2>& out, sycl::buffer<float, 2>& in,
                      sycl::queue& queue) {
  // Assigned only once the reduction is submitted: out may name in.
  out = downsample_magic(in, queue);
}

namespace {

// The frame of a 2:1 reduction of device arrays: the {rows >> 1,
// columns >> 1} array on in's queue whose cell (x, y) is
// cell(src, src_size, x, y), src_size being in's (columns, rows). A null
// input comes back as a second handle on in.
template <typename Cell>
usm_ptr<float, 2> halved(const usm_ptr<float, 2>& in, Cell cell) {
  if (in.get() == nullptr) {
    return in;
  }
  const sycl::range<2> in_size = in.get_range();
  const sycl::range<2> out_size(in_size[0] >> 1, in_size[1] >> 1);
  sycl::queue& queue = in.queue();
  usm_ptr<float, 2> out(out_size, queue);
  if (out_size.size() == 0) {
    return out;
  }
  const float* src = in.get();
  float* dst = out.get();
  const sycl::int2 src_size(static_cast<int>(in_size[1]), static_cast<int>(in_size[0]));
  const int dst_columns = static_cast<int>(out_size[1]);
  queue.parallel_for(out_size, [=](sycl::item<2> it) {
    const int x = static_cast<int>(it[1]);
    const int y = static_cast<int>(it[0]);
    dst[y * dst_columns + x] = cell(src, src_size, x, y);
  });
  return out;
}

// Function objects rather than functions: a function pointer captured by the
// kernel would be an indirect call in device code, which device compilers
// reject.
constexpr auto magic_cell = [](const float* src, sycl::int2 src_size, int x, int y) {
  return downsample_value_magic(src, sycl::int2(x, y), src_size);
};

constexpr auto box_cell = [](const float* src, sycl::int2 src_size, int x, int y) {
  const float* top = src + (2 * y) * src_size.x() + 2 * x;
  const float* bottom = top + src_size.x();
  return (((top[0] + top[1]) + bottom[0]) + bottom[1]) * 0.25f;
};

}  // namespace

usm_ptr<float, 2> downsample_magic(usm_ptr<float, 2>& in) { return halved(in, magic_cell); }

// out is assigned only after the reduction is submitted, so it may name in.
void downsample_magic(usm_ptr<float, 2>& out, usm_ptr<float, 2>& in) { out = halved(in, magic_cell); }

usm_ptr<float, 2> upsample_box(usm_ptr<float, 2>& in) {
  if (in.get() == nullptr) {
    return in;
  }
  const sycl::range<2> in_size = in.get_range();
  const sycl::range<2> out_size(in_size[0] * 2, in_size[1] * 2);
  sycl::queue& queue = in.queue();
  usm_ptr<float, 2> out(out_size, queue);
  const float* src = in.get();
  float* dst = out.get();
  const size_t src_columns = in_size[1];
  const size_t dst_columns = out_size[1];
  queue.parallel_for(out_size, [=](sycl::item<2> it) {
    const size_t y = it[0];
    const size_t x = it[1];
    dst[y * dst_columns + x] = src[(y / 2) * src_columns + x / 2];
  });
  return out;
}

void downsample_box(usm_ptr<float, 2>& out, usm_ptr<float, 2>& in) { out = halved(in, box_cell); }

usm_ptr<float, 2> downsample_box(usm_ptr<float, 2>& in) { return halved(in, box_cell); }

void store_detail_band(sycl::queue& queue, sycl::buffer<float, 2>& fine,
                       sycl::buffer<float, 2>& coarse, sycl::buffer<float, 2>& detail) {
  queue.submit([&](sycl::handler& h) {
    sycl::accessor fine_in{fine, h, sycl::read_only};
    sycl::accessor coarse_in{coarse, h, sycl::read_only};
    sycl::accessor detail_out{detail, h, sycl::write_only, sycl::no_init};
    h.parallel_for(fine.get_range(), [=](sycl::item<2> it) {
      const sycl::id<2> i = it.get_id();
      const sycl::int2 p(static_cast<int>(i[1]), static_cast<int>(i[0]));
      detail_out[i] = fine_in[i] - upsample_value_magic(coarse_in, p);
    });
  });
}

void store_detail_band(const usm_ptr<float, 2>& fine, const usm_ptr<float, 2>& coarse,
                       usm_ptr<float, 2>& detail) {
  const float* fine_in = fine.get();
  const float* coarse_in = coarse.get();
  float* detail_out = detail.get();
  const sycl::range<2> size = fine.get_range();
  const int columns = static_cast<int>(size[1]);
  const sycl::range<2> coarse_size = coarse.get_range();
  const sycl::int2 coarse_extent(static_cast<int>(coarse_size[1]), static_cast<int>(coarse_size[0]));
  fine.queue().parallel_for(size, [=](sycl::item<2> it) {
    const int y = static_cast<int>(it[0]), x = static_cast<int>(it[1]);
    const int i = y * columns + x;
    detail_out[i] = fine_in[i] - upsample_value_magic(coarse_in, sycl::int2(x, y), coarse_extent);
  });
}

}  // namespace resampling
