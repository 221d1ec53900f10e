#include "cdp/remote.h"

#include <algorithm>
#include <charconv>

namespace cdp::remote {

namespace {

// A script that threw gives a reply with exceptionDetails; its text is the error.
Result<json> result_or_exception(Result<json> reply) {
  if (!reply) return reply;
  if (reply->contains("exceptionDetails")) {
    const json& details = (*reply)["exceptionDetails"];
    if (details.contains("exception") && details["exception"].contains("description") &&
        details["exception"]["description"].is_string()) {
      return std::unexpected(details["exception"]["description"].get<std::string>());
    }
    return std::unexpected(details.value("text", std::string("the script threw an exception")));
  }
  if (!reply->contains("result")) return std::unexpected(std::string("the browser gave no result"));
  return std::move((*reply)["result"]);
}

}  // namespace

Result<json> evaluate(Connection& connection, const std::string& session_id, const std::string& expression,
                      bool by_value, Deadline deadline) {
  json params = {{"expression", expression}, {"returnByValue", by_value}, {"awaitPromise", true}};
  return result_or_exception(connection.call("Runtime.evaluate", params, session_id, deadline));
}

Result<json> call_on(Connection& connection, const std::string& session_id, const std::string& object_id,
                     const std::string& function, const json& arguments, bool by_value, Deadline deadline) {
  json call_arguments = json::array();
  for (const json& argument : arguments) call_arguments.push_back({{"value", argument}});
  json params = {{"functionDeclaration", function},
                 {"objectId", object_id},
                 {"arguments", call_arguments},
                 {"returnByValue", by_value},
                 {"awaitPromise", true}};
  return result_or_exception(connection.call("Runtime.callFunctionOn", params, session_id, deadline));
}

std::optional<std::string> object_id_of(const json& remote_object) {
  if (!remote_object.is_object() || !remote_object.contains("objectId")) return std::nullopt;
  if (remote_object.value("subtype", std::string()) == "null") return std::nullopt;
  return remote_object["objectId"].get<std::string>();
}

Result<std::vector<std::string>> take_array(Connection& connection, const std::string& session_id,
                                            const std::string& array_object_id, Deadline deadline) {
  auto properties = connection.call("Runtime.getProperties", {{"objectId", array_object_id}, {"ownProperties", true}},
                                    session_id, deadline);
  // The array handle is only a carrier; its elements keep their own handles.
  connection.call("Runtime.releaseObject", {{"objectId", array_object_id}}, session_id, deadline);
  if (!properties) return std::unexpected(properties.error());

  std::vector<std::pair<std::size_t, std::string>> indexed;
  for (const json& property : properties->value("result", json::array())) {
    const std::string name = property.value("name", std::string());
    std::size_t index = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), index);
    if (error != std::errc() || end != name.data() + name.size() || !property.contains("value")) continue;
    if (auto id = object_id_of(property["value"])) indexed.emplace_back(index, *id);
  }
  std::sort(indexed.begin(), indexed.end());
  std::vector<std::string> ids;
  ids.reserve(indexed.size());
  for (auto& [index, id] : indexed) ids.push_back(std::move(id));
  return ids;
}

std::string js_string(const std::string& text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace cdp::remote
