/*
 * Finds an embedded asset by exact path and brotli-decompresses it into a buffer sized from its
 * recorded size.
 */
#include "shell/embedded_assets.h"

#include <brotli/decode.h>

namespace shell {

std::optional<PageFile> load_page_file(std::string_view path) {
  for (const auto& asset : embedded_assets()) {
    if (path != asset.path) continue;
    PageFile file{asset.content_type, std::string(asset.size, '\0')};
    std::size_t decoded_size = asset.size;
    auto result = BrotliDecoderDecompress(asset.compressed_size, asset.data, &decoded_size,
                                          reinterpret_cast<std::uint8_t*>(file.body.data()));
    // A corrupt stream, or one that decodes to a length other than the recorded one, yields none,
    // just like an unknown path.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != asset.size) return std::nullopt;
    return file;
  }
  return std::nullopt;
}

}  // namespace shell
