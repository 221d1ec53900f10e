#include <gtest/gtest.h>

#include "cdp/remote.h"

namespace {

using cdp::json;

// A node handle is read only when its fields have the types the protocol gives them; any other reply reads as
// no node rather than throwing out of the client.
TEST(RemoteObjectId, ReadsOnlyWellTypedNodeHandles) {
  struct Case {
    const char* name;
    json object;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"node", {{"type", "object"}, {"subtype", "node"}, {"objectId", "7.1"}}, "7.1"},
      {"no subtype", {{"type", "object"}, {"objectId", "7.2"}}, "7.2"},
      {"null", {{"type", "object"}, {"subtype", "null"}, {"objectId", "7.3"}}, std::nullopt},
      {"undefined", {{"type", "undefined"}}, std::nullopt},
      {"id not a text", {{"type", "object"}, {"objectId", 5}}, std::nullopt},
      {"subtype not a text", {{"type", "object"}, {"subtype", 1}, {"objectId", "7.4"}}, "7.4"},
      {"not an object", json::array({"objectId"}), std::nullopt},
      {"a bare text", "7.5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> id;
    ASSERT_NO_THROW(id = cdp::remote::object_id_of(c.object));
    EXPECT_EQ(id, c.id);
  }
}

}  // namespace
