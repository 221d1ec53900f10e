/*
 * Checks the page files built into the binary. Each file of the UI build output must be served
 * byte for byte under its slash-led path, with no extra files embedded. Content types must follow
 * the file kind, and only exact paths may be found.
 */
#include "shell/embedded_assets.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.h"

namespace {

// The build embeds every file of the page's build output; each must come back byte for byte.
TEST(EmbeddedAssets, EveryBuiltFileIsServedAsBuilt) {
  const std::filesystem::path dist = CORVANE_BINARY_DIR "/ui-dist";
  ASSERT_TRUE(std::filesystem::exists(dist / "index.html"));
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Each file is looked up as "/" followed by its forward-slash path relative to the build
    // output folder.
    const std::string path = "/" + std::filesystem::relative(entry.path(), dist).generic_string();
    SCOPED_TRACE(path);
    auto file = shell::load_page_file(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->body, testing_support::read_file(entry.path()));
  }
  // Equal counts, together with every built file being found above, mean the embedded set holds
  // nothing beyond the build output.
  EXPECT_EQ(files, shell::embedded_assets().size());
}

TEST(EmbeddedAssets, ContentTypesFollowTheFileKind) {
  auto index = shell::load_page_file("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->content_type, "text/html");
  for (const auto& asset : shell::embedded_assets()) {
    const std::string path = asset.path;
    SCOPED_TRACE(path);
    if (path.ends_with(".js")) {
      EXPECT_STREQ(asset.content_type, "text/javascript");
    }
    if (path.ends_with(".css")) {
      EXPECT_STREQ(asset.content_type, "text/css");
    }
  }
}

TEST(EmbeddedAssets, UnknownOrInexactPathsAreNotServed) {
  // Lookup is exact: it adds no leading slash, trims no trailing slash, resolves no "..", and does
  // not fold case.
  for (const char* path : {"/", "", "index.html", "/index.html/", "/../index.html", "/INDEX.HTML", "/missing.js"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(shell::load_page_file(path));
  }
}

}  // namespace
