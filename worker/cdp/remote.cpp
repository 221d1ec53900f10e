/*
 * Sends Runtime-domain commands over a Connection and turns each reply into either a RemoteObject
 * or a failure. run_script and call_on build the command parameters, and both ask the browser to
 * await a returned promise. result_or_exception sorts a reply into no answer, a thrown exception,
 * a syntax error or a result, and as_text_result reduces the failure to its text for callers that
 * need only that. take_array lists an array's own properties, releases the array handle and
 * returns the elements' object ids in index order. js_string quotes a text as a literal to splice
 * into a script.
 */
#include "cdp/remote.h"

#include <algorithm>
#include <charconv>

#include "cdp/reply.h"

namespace cdp::remote {

namespace {

// A script that threw gives a reply with exceptionDetails; its description is the error text.
std::expected<json, ScriptFailure> result_or_exception(Result<json> reply) {
  using Kind = ScriptFailure::Kind;
  // A failed call (connection, time-out or protocol error) keeps the connection's own error text
  // under no_answer.
  if (!reply) return std::unexpected(ScriptFailure{Kind::no_answer, reply.error()});
  if (const json* details = reply::member(*reply, "exceptionDetails")) {
    const json* exception = reply::member(*details, "exception");
    // `none` is declared before `thrown` binds to it, so the reference stays valid. A missing
    // exception then reads as an empty object: every text lookup gives none and the kind falls to
    // threw.
    const json none = json::object();
    const json& thrown = exception ? *exception : none;
    // Only a className of exactly "SyntaxError" is told apart. Any other class, or none at all,
    // counts as threw.
    const Kind kind = reply::text(thrown, "className") == "SyntaxError" ? Kind::syntax_error : Kind::threw;
    if (auto description = reply::text(thrown, "description"))
      return std::unexpected(ScriptFailure{kind, std::move(*description)});
    // Without a description, the text of exceptionDetails itself is used, and failing that a fixed
    // message.
    return std::unexpected(ScriptFailure{kind, reply::text_or(*details, "text", "the script threw an exception")});
  }
  const json* result = reply::member(*reply, "result");
  if (result == nullptr) return std::unexpected(ScriptFailure{Kind::no_answer, "the browser gave no result"});
  return *result;
}

Result<json> as_text_result(std::expected<json, ScriptFailure> result) {
  // The kind is dropped here, so callers of evaluate and call_on cannot tell a syntax error from a
  // thrown exception.
  if (!result) return std::unexpected(std::move(result.error().text));
  return std::move(*result);
}

}  // namespace

std::expected<json, ScriptFailure> run_script(Connection& connection, const std::string& session_id,
                                              const std::string& expression, bool by_value, Deadline deadline) {
  // With awaitPromise, a script that returns a promise answers with the settled value, and a
  // rejection comes back as exceptionDetails.
  json params = {{"expression", expression}, {"returnByValue", by_value}, {"awaitPromise", true}};
  return result_or_exception(connection.call("Runtime.evaluate", params, session_id, deadline));
}

Result<json> evaluate(Connection& connection, const std::string& session_id, const std::string& expression,
                      bool by_value, Deadline deadline) {
  return as_text_result(run_script(connection, session_id, expression, by_value, deadline));
}

Result<json> call_on(Connection& connection, const std::string& session_id, const std::string& object_id,
                     const std::string& function, const json& arguments, bool by_value, Deadline deadline) {
  json call_arguments = json::array();
  // Each argument becomes a CallArgument of the form {"value": argument}, so only values that JSON
  // can carry are passed.
  for (const json& argument : arguments) call_arguments.push_back({{"value", argument}});
  json params = {{"functionDeclaration", function},
                 {"objectId", object_id},
                 {"arguments", call_arguments},
                 {"returnByValue", by_value},
                 {"awaitPromise", true}};
  return as_text_result(result_or_exception(connection.call("Runtime.callFunctionOn", params, session_id, deadline)));
}

std::optional<std::string> object_id_of(const json& remote_object) {
  // A null result still arrives as an object with subtype "null" and no objectId. An undefined
  // result has no objectId either, so both give none.
  if (reply::text(remote_object, "subtype") == "null") return std::nullopt;
  return reply::text(remote_object, "objectId");
}

Result<std::vector<std::string>> take_array(Connection& connection, const std::string& session_id,
                                            const std::string& array_object_id, Deadline deadline) {
  auto properties = connection.call("Runtime.getProperties", {{"objectId", array_object_id}, {"ownProperties", true}},
                                    session_id, deadline);
  // The array handle is only a carrier; its elements keep their own handles.
  connection.call("Runtime.releaseObject", {{"objectId", array_object_id}}, session_id, deadline);
  if (!properties) return std::unexpected(properties.error());

  std::vector<std::pair<std::size_t, std::string>> indexed;
  const json* listed = reply::member(*properties, "result");
  if (listed == nullptr || !listed->is_array()) return std::unexpected(std::string("the browser listed no properties"));
  for (const json& property : *listed) {
    const std::string name = reply::text_or(property, "name", "");
    std::size_t index = 0;
    // Besides the indices, the own properties include names such as "length". from_chars into an
    // unsigned type fails on those and on "-1", and a name like "1a" leaves end short of the
    // name's end, so all of these are skipped at the next step.
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), index);
    const json* value = reply::member(property, "value");
    if (error != std::errc() || end != name.data() + name.size() || value == nullptr) continue;
    // Null or undefined elements have no id and are dropped, so fewer ids than the array's length
    // can come back.
    if (auto id = object_id_of(*value)) indexed.emplace_back(index, *id);
  }
  // The pairs sort by numeric index. For properties listed as "10" then "2", index 2 comes first,
  // where string order would put "10" first.
  std::sort(indexed.begin(), indexed.end());
  std::vector<std::string> ids;
  ids.reserve(indexed.size());
  for (auto& [index, id] : indexed) ids.push_back(std::move(id));
  return ids;
}

std::string js_string(const std::string& text) {
  // Compact output (indent -1) with ensure_ascii false keeps non-ASCII text as it is. The replace
  // handler turns bytes that are not UTF-8 into U+FFFD instead of throwing. The result is a
  // double-quoted, escaped JSON string, which the page reads as a string literal.
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace cdp::remote
