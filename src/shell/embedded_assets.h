#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace shell {

// One file of the page's build output, stored as a raw brotli stream.
struct EmbeddedAsset {
  const char* path;  // "/index.html", "/assets/..."
  const char* content_type;
  const unsigned char* data;
  std::size_t compressed_size;
  std::size_t size;
};

std::span<const EmbeddedAsset> embedded_assets();

struct PageFile {
  std::string content_type;
  std::string body;
};

// The decompressed file served under a path, or none when no file has that path.
std::optional<PageFile> load_page_file(std::string_view path);

}  // namespace shell
