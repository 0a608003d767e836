#pragma once
// Shared basics of the host runtime: export macro and forward declarations.

#include <cstddef>
#include <cstdint>
#include <memory>

// The runtime library is shared; engine code is built with hidden visibility,
// so everything the runtime exports must say so explicitly.
#define HOSTSYCL_EXPORT __attribute__((visibility("default")))

// For the thread-locals a kernel reaches at every work-item or barrier: inside
// a shared library the default model looks them up through __tls_get_addr at
// each use, initial-exec reads them at a fixed offset from %fs. glibc keeps
// room in the static TLS block for libraries loaded later by dlopen that use
// it for a few words, as here.
#define HOSTSYCL_FAST_TLS __attribute__((tls_model("initial-exec")))

namespace sycl {
class device;
class platform;
class context;
class queue;
class event;
class handler;
class exception;
class property_list;
template <int Dimensions> class range;
template <int Dimensions> class id;
}  // namespace sycl

namespace hostsycl::detail {
struct device_impl;
struct platform_impl;
struct context_impl;
struct queue_impl;
struct buffer_impl;
}  // namespace hostsycl::detail
