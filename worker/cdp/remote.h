#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cdp/connection.h"

// Runtime-domain helpers shared by tabs and elements: scripts in the page and the
// remote objects they give back.
namespace cdp::remote {

// Why a script gave no result.
struct ScriptFailure {
  enum class Kind {
    no_answer,     // the command failed: connection, time-out or protocol error
    threw,         // the script ran and threw
    syntax_error,  // the script could not be parsed: no retry can help
  };
  Kind kind;
  std::string text;
};

// Runtime.evaluate in the page's main world; the RemoteObject of the result.
std::expected<json, ScriptFailure> run_script(Connection& connection, const std::string& session_id,
                                              const std::string& expression, bool by_value, Deadline deadline);
// The same with the failure as its text.
Result<json> evaluate(Connection& connection, const std::string& session_id, const std::string& expression,
                      bool by_value, Deadline deadline);

// Runtime.callFunctionOn with `this` bound to the object; arguments are plain JSON values.
Result<json> call_on(Connection& connection, const std::string& session_id, const std::string& object_id,
                     const std::string& function, const json& arguments, bool by_value, Deadline deadline);

// The object id of a node result, or none for null/undefined.
std::optional<std::string> object_id_of(const json& remote_object);

// The object ids held by a remote array, in index order; the array itself is released.
Result<std::vector<std::string>> take_array(Connection& connection, const std::string& session_id,
                                            const std::string& array_object_id, Deadline deadline);

// In-page test of what a person would see: a box of some size that is not hidden.
inline constexpr std::string_view kIsVisible =
    "(e) => { const r = e.getBoundingClientRect(); "
    "return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility === 'visible'; }";

// The JavaScript literal of a text, for splicing into an expression.
std::string js_string(const std::string& text);

}  // namespace cdp::remote
