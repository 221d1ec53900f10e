#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

// What the harnesses share: a failed property aborts with its reason, which libFuzzer
// counts as a finding and keeps the input of.
namespace fuzzing {

[[noreturn]] inline void fail(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
  std::fputc('\n', stderr);
  std::abort();
}

// A private folder under the system's temporary folder for the whole fuzzing process.
inline const std::filesystem::path& scratch_folder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) fail("cannot create a scratch folder");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_folder(), ignored);
    });
    return std::filesystem::path(pattern);
  }();
  return folder;
}

inline void write_file(const std::filesystem::path& path, const char* data, std::size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) fail("cannot write %s", path.c_str());
  if (size > 0 && std::fwrite(data, 1, size, file) != size) fail("cannot write %s", path.c_str());
  std::fclose(file);
}

// Lookups and queries print progress lines of their own on standard output; the harnesses
// only look at values, and libFuzzer reports on standard error.
inline void silence_standard_output() {
  if (!std::freopen("/dev/null", "w", stdout)) fail("cannot silence standard output");
}

}  // namespace fuzzing
