/*
 * Locates the engine library, loads it and looks up exports by name. A successful open has to come
 * before any lookup, and failures are returned as text through error.
 */
#include "engine_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace vantor_host {

std::string library_next_to_host(const std::string& file_name) {
  char executable[PATH_MAX];
  // readlink adds no terminator, so the returned length marks the end. On failure the directory
  // stays ".".
  const ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
  std::string directory = ".";
  if (length > 0) {
    const std::string path(executable, static_cast<size_t>(length));
    const auto slash = path.rfind('/');
    // An executable directly under the root keeps "/" instead of an empty directory.
    if (slash != std::string::npos) directory = path.substr(0, slash == 0 ? 1 : slash);
  }
  return directory + "/" + file_name;
}

std::string default_library_path() { return library_next_to_host("Vantor.oneAPI.so"); }

bool EngineLibrary::open(const std::string& path, std::string& error) {
  // A bare file name would make dlopen search the system paths instead.
  const std::string lookup = path.find('/') == std::string::npos ? "./" + path : path;
  // Discards an older error so that the reason read below belongs to this load.
  dlerror();
  handle_ = dlopen(lookup.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* reason = dlerror();
    error = "cannot load the engine library " + path + ": " + (reason ? reason : "unknown error");
    return false;
  }
  path_ = path;
  return true;
}

void* EngineLibrary::find(const char* name, std::string& error) const {
  if (!handle_) {
    error = "the engine library is not loaded";
    return nullptr;
  }
  dlerror();
  void* symbol = dlsym(handle_, name);
  if (!symbol) {
    error = path_ + " does not export " + name;
  }
  return symbol;
}

bool EngineLibrary::exports(const char* name) const {
  std::string unused;
  return find(name, unused) != nullptr;
}

}  // namespace vantor_host
