#include "resampling/resampling.hpp"

namespace resampling {

void downsample_magic(sycl::buffer<float, 2>& out, sycl::buffer<float, 2>& in,
                      sycl::queue& queue) {
  // A handle of our own: out may name the same handle as in.
  sycl::buffer<float, 2> source = in;
  const sycl::range<2> in_size = source.get_range();
  if (in_size.size() == 1) {
    out = source;
    return;
  }
  const sycl::range<2> out_size(in_size[0] >> 1, in_size[1] >> 1);
  out = sycl::buffer<float, 2>(out_size);
  // A single row or column halves to an empty image: nothing to compute.
  if (out_size.size() == 0) {
    return;
  }
  queue.submit([&](sycl::handler& h) {
    sycl::accessor src{source, h, sycl::read_only};
    sycl::accessor dst{out, h, sycl::write_only, sycl::no_init};
    h.parallel_for(out_size, [=](sycl::item<2> it) {
      const sycl::int2 p(static_cast<int>(it[1]), static_cast<int>(it[0]));
      dst[it] = downsample_value_magic(src, p);
    });
  });
}

}  // namespace resampling

namespace resampling {

namespace {

sycl::int2 columns_rows(sycl::range<2> size) {
  return sycl::int2(static_cast<int>(size[1]), static_cast<int>(size[0]));
}

}  // namespace

void downsample_magic(usm_ptr<float, 2>& out, usm_ptr<float, 2>& in) {
  if (in.get() == nullptr) {
    out = in;
    return;
  }
  // Keeps the input alive should out name the same handle.
  const usm_ptr<float, 2> source = in;
  const sycl::range<2> in_size = source.get_range();
  const sycl::range<2> out_size(in_size[0] >> 1, in_size[1] >> 1);
  sycl::queue& queue = source.queue();
  out = usm_ptr<float, 2>(out_size, queue);
  if (out_size.size() == 0) {
    return;
  }
  const float* src = source.get();
  float* dst = out.get();
  const sycl::int2 src_size = columns_rows(in_size);
  const int dst_columns = static_cast<int>(out_size[1]);
  queue.parallel_for(out_size, [=](sycl::item<2> it) {
    const int x = static_cast<int>(it[1]);
    const int y = static_cast<int>(it[0]);
    dst[y * dst_columns + x] = downsample_value_magic(src, sycl::int2(x, y), src_size);
  });
}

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

void downsample_box(usm_ptr<float, 2>& out, usm_ptr<float, 2>& in) {
  if (in.get() == nullptr) {
    out = in;
    return;
  }
  // Keeps the input alive should out name the same handle.
  const usm_ptr<float, 2> source = in;
  const sycl::range<2> in_size = source.get_range();
  const sycl::range<2> out_size(in_size[0] >> 1, in_size[1] >> 1);
  sycl::queue& queue = source.queue();
  out = usm_ptr<float, 2>(out_size, queue);
  if (out_size.size() == 0) {
    return;
  }
  const float* src = source.get();
  float* dst = out.get();
  const size_t src_columns = in_size[1];
  const size_t dst_columns = out_size[1];
  queue.parallel_for(out_size, [=](sycl::item<2> it) {
    const size_t y = it[0];
    const size_t x = it[1];
    const float* top = src + (2 * y) * src_columns + 2 * x;
    const float* bottom = top + src_columns;
    dst[y * dst_columns + x] = (((top[0] + top[1]) + bottom[0]) + bottom[1]) * 0.25f;
  });
}

usm_ptr<float, 2> downsample_box(usm_ptr<float, 2>& in) {
  usm_ptr<float, 2> out;
  downsample_box(out, in);
  return out;
}

}  // namespace resampling
