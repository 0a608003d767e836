// The engine deliverable, opened at run time by path. Exports are found by
// name only, so the host depends on nothing but the public C interface.
#pragma once

#include <string>

namespace vantor_host {

// Vantor.oneAPI.so in the directory of the running executable.
// PATH of file_name in the directory of the running executable.
std::string library_next_to_host(const std::string& file_name);
std::string default_library_path();

class EngineLibrary {
 public:
  bool open(const std::string& path, std::string& error);

  // Whether the library exports `name`; says nothing either way.
  bool exports(const char* name) const;

  template <class Function>
  bool resolve(const char* name, Function*& function, std::string& error) const {
    void* symbol = find(name, error);
    function = reinterpret_cast<Function*>(symbol);
    return symbol != nullptr;
  }

 private:
  void* find(const char* name, std::string& error) const;

  // Never closed: the SYCL runtime behind the engine keeps worker threads and
  // static state that must outlive every call, so the library stays until exit.
  void* handle_ = nullptr;
  std::string path_;
};

}  // namespace vantor_host
