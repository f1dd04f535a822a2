// The bridge's requests: reading one message, running its method on the working folder and
// wording the reply. No network here; gateway_client.cpp carries the messages.
#include <array>
#include <string_view>

#include "files/fileops.hpp"
#include "core/json_limits.hpp"
#include "files/gateway_client.hpp"
#include "platform/request.hpp"
#include "shell/app_state.hpp"

namespace telva::files {
namespace {

constexpr std::string_view kNoWorkingDir = "no_working_dir";
constexpr std::string_view kInvalidRequest = "requête invalide : ";
constexpr std::string_view kUnknownMethod = "méthode inconnue : ";

struct IncomingRequest {
  std::string id;
  std::string method;
  Json params;  // null when absent
};

// Parsing is bounded and refuses duplicate keys, then the record reader picks out the members. The
// errors are returned bare; handle_gateway_request puts kInvalidRequest in front of them.
Result<IncomingRequest> read_request(std::string_view text) {
  auto value = json::parse_within(text, json::Duplicates::refuse, platform::kReplyLimits);
  if (!value) return fail(value.error().message);
  auto reader = json::RecordReader::open(*value, "IncomingRequest", {"id", "method", "params"}, 2);
  if (!reader) return fail(reader.error());
  auto id = reader->string("id");
  if (!id) return fail(id.error());
  auto method = reader->string("method");
  if (!method) return fail(method.error());
  // The type of params is not checked here. An absent params becomes a null Json, and null, a
  // number or an array all make the parameter helpers fall back to their defaults.
  const Json* params = reader->get("params");
  return IncomingRequest{std::move(*id), std::move(*method), params ? *params : Json()};
}

// A string member of `params`, or the default when params is not an object, the member is
// missing or it is not a string.
std::string string_param(const Json& params, const char* name, std::string_view fallback) {
  if (params.is_object()) {
    auto it = params.find(name);
    // A member of the wrong type counts as missing: {"path": 5} gives the fallback, not an error.
    if (it != params.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

// The string elements of `params.paragraphs`, in order; other elements are skipped.
std::vector<std::string> paragraphs_param(const Json& params) {
  std::vector<std::string> out;
  if (!params.is_object()) return out;
  auto it = params.find("paragraphs");
  if (it == params.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    // For example ["a", 1, "b"] gives "a" and "b".
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

using MethodResult = Result<Json>;

std::unexpected<std::string> path_failure(const FolderPathError& error) {
  return fail(path_error_text(error));
}

MethodResult run_list(const ProjectFolder& folder, const Json& params) {
  // A missing path lists the working folder itself, while the read and write methods pass an empty
  // path on.
  auto names = list_folder(folder, string_param(params, "path", "."));
  if (!names) return path_failure(names.error());
  // Starting from an array makes an empty folder answer [] and not null.
  Json out = Json::array();
  for (auto& name : *names) out.push_back(std::move(name));
  return out;
}

MethodResult run_read(const ProjectFolder& folder, const Json& params) {
  auto content = read_text(folder, param_path(params));
  if (!content) return path_failure(content.error());
  return content_result(std::move(*content));
}

MethodResult run_read_docx(const ProjectFolder& folder, const Json& params) {
  // The path is resolved first because read_docx_text works on the resolved path. The two steps
  // have different error types, hence path_failure for one and the error's own text for the other.
  auto path = resolve_in_folder(folder, param_path(params));
  if (!path) return path_failure(path.error());
  auto text = read_docx_text(folder, *path);
  if (!text) return fail(text.error().text);
  return content_result(std::move(*text));
}

MethodResult run_write(const ProjectFolder& folder, const Json& params) {
  // Without a string content the text written is empty, and the reply is still {"ok": true} when
  // the write succeeds.
  auto written =
      write_text_in_folder(folder, param_path(params), string_param(params, "content", ""));
  if (!written) return path_failure(written.error());
  return ok_result();
}

MethodResult run_write_docx(const ProjectFolder& folder, const Json& params) {
  auto path = prepare_write(folder, param_path(params));
  if (!path) return path_failure(path.error());
  auto written = write_docx_file(folder, *path, paragraphs_param(params));
  if (!written) return fail(written.error().text);
  return ok_result();
}

struct Method {
  std::string_view name;
  MethodResult (*run)(const ProjectFolder& folder, const Json& params);
};

MethodResult run_status(const ProjectFolder& folder, const Json&) {
  return Json{{"working_dir", folder.path}};
}

// The size must equal the number of entries. A larger one would leave a last entry with an empty
// name and a null run, which a request whose method is "" would match and call.
constexpr std::array<Method, 6> kMethods = {{
    {"status", run_status},
    {"list", run_list},
    {"read", run_read},
    {"read_docx", run_read_docx},
    {"write", run_write},
    {"write_docx", run_write_docx},
}};

}  // namespace

// Joining the pieces by hand fixes the member order. The id goes through json::dump so that quotes
// in it are escaped: id 7 with ok_result() gives {"id":"7","result":{"ok":true}}.
std::string gateway_response_text(const GatewayResponse& response) {
  std::string out = "{\"id\":";
  out += json::dump(Json(response.id));
  if (response.result) {
    out += ",\"result\":";
    out += json::dump(*response.result);
  } else {
    out += ",\"error\":";
    out += json::dump(Json(response.error.value_or(std::string())));
  }
  out += '}';
  return out;
}

std::string param_path(const Json& params, std::string_view fallback) {
  return string_param(params, "path", fallback);
}

Json ok_result() { return Json{{"ok", true}}; }

Json content_result(std::string text) { return Json{{"content", std::move(text)}}; }

std::string no_private_key_error() { return "aucune clé privée trouvée dans le fichier fourni"; }

GatewayResponse handle_gateway_request(std::string_view text,
                                       const shell::WorkingFolderSlot& working_dir) {
  auto request = read_request(text);
  if (!request) {
    // The id is lost here even if it was read and only the method failed, so the sender cannot
    // match this reply by id.
    return {"?", std::nullopt, std::string(kInvalidRequest) + request.error()};
  }
  GatewayResponse response{std::move(request->id), std::nullopt, std::nullopt};

  // Copied under the slot's lock; the file work below runs without it.
  const auto folder = working_dir.get();
  // This comes before the method lookup, so without a folder even "status" or an unknown method is
  // answered with no_working_dir.
  if (!folder) {
    response.error = std::string(kNoWorkingDir);
    return response;
  }
  for (const auto& method : kMethods) {
    // The comparison is exact and case-sensitive: "Read" does not match "read".
    if (method.name != request->method) continue;
    auto result = method.run(*folder, request->params);
    if (result) {
      response.result = std::move(*result);
    } else {
      response.error = std::move(result.error());
    }
    return response;
  }
  response.error = std::string(kUnknownMethod) + request->method;
  return response;
}

}  // namespace telva::files
