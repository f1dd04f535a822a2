// The loopback server's routes: authorisation, the working folder, and the file operations
// behind each route. No network here; server.cpp carries the requests.
#include <array>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "files/server.hpp"
#include "shell/app_state.hpp"

namespace telva::files {
namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

// Splits at the first "?", so a later one stays in the query: "/read?path=a?b" gives "/read" and
// "path=a?b". Both views point into the caller's target and live no longer than it does.
std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

// Accepts one Authorization header, its name in any letter case, whose value is "Bearer " in
// exactly that case followed by the token. The token is compared as configured, without trimming.
bool authorised(const std::vector<LocalHeader>& headers,
                const std::optional<std::string>& write_token) {
  // A blank token counts as none configured; otherwise a header with an equally blank token would
  // be let in.
  if (!write_token || text::is_blank(*write_token)) return false;
  const LocalHeader* found = nullptr;
  for (const auto& header : headers) {
    if (!text::ascii_iequals(header.name, "Authorization")) continue;
    if (found) return false;  // a repeated header is refused
    found = &header;
  }
  // The prefix test must come before the substr below, which throws when the value is shorter than
  // the prefix.
  if (!found || !std::string_view(found->value).starts_with(kBearerPrefix)) return false;
  // Constant time, so that the duration of the comparison does not tell how much of a guessed
  // token was right.
  return crypto::equal_constant_time(std::string_view(found->value).substr(kBearerPrefix.size()),
                                     *write_token);
}

LocalResponse path_error_response(const FolderPathError& error) {
  return json_error_response(400, path_error_text(error));
}

// What a handler gets for one request. It holds references and a view into the caller's data, so
// it must not outlive the call. Handlers that dereference `folder` do so unchecked and rely on
// needs_folder being set in their route.
struct RouteContext {
  const LocalRequest& request;
  std::string_view query_target;  // the whole target, for query_path_param
  const std::optional<ProjectFolder>& folder;
  std::uint16_t port;
};

// Answers without a working folder too: working_dir is then null instead of the request being
// refused.
LocalResponse route_status(const RouteContext& c) {
  OJson body = OJson::object();
  body["working_dir"] = c.folder ? OJson(c.folder->path) : OJson(nullptr);
  body["port"] = c.port;
  return json_ok_response(body);
}

// Without a usable path in the query, the folder itself is listed. "/list?path=" is a different
// case: the parameter is present, so an empty string is passed on, not ".".
LocalResponse route_list(const RouteContext& c) {
  auto names = list_folder(*c.folder, query_path_param(c.query_target).value_or("."));
  if (!names) return path_error_response(names.error());
  return json_names_response(*names);
}

LocalResponse content_response(std::string content) {
  OJson body = OJson::object();
  body["content"] = std::move(content);
  return json_ok_response(body);
}

LocalResponse done_response() {
  OJson body = OJson::object();
  body["ok"] = true;
  return json_ok_response(body);
}

LocalResponse route_read(const RouteContext& c) {
  auto content = read_text(*c.folder, query_path_param(c.query_target).value_or(""));
  if (!content) return path_error_response(content.error());
  return content_response(std::move(*content));
}

// Works in two steps, because the docx reader takes a path already resolved against the folder;
// each step has its own error type, hence the two replies.
LocalResponse route_read_docx(const RouteContext& c) {
  auto path = resolve_in_folder(*c.folder, query_path_param(c.query_target).value_or(""));
  if (!path) return path_error_response(path.error());
  auto text = read_docx_in_folder(*c.folder, *path);
  if (!text) return json_error_response(400, text.error());
  return content_response(std::move(*text));
}

// The body as a JSON value, or the 400 reply.
std::expected<Json, LocalResponse> body_json(const LocalRequest& request) {
  // Checked before parsing, so that bad bytes are reported as an unreadable body and not as a JSON
  // error.
  if (!text::is_valid_utf8(request.body)) {
    return std::unexpected(json_error_response(
        400, "lecture du corps impossible : " + std::string(kInvalidUtf8Text)));
  }
  auto value = json::parse(request.body);
  if (!value) return std::unexpected(json_error_response(400, "json invalide : " + value.error().message));
  return std::move(*value);
}

// Returns the bare unexpected so that one helper serves both body readers, whose success types
// differ.
std::unexpected<LocalResponse> invalid_json(std::string_view message) {
  return std::unexpected(json_error_response(400, "json invalide : " + std::string(message)));
}

struct WriteBody {
  std::string path;
  std::string content;
};

// Members are read in order and the first failure is the one reported: with both unusable, the
// reply speaks of path.
std::expected<WriteBody, LocalResponse> read_write_body(const LocalRequest& request) {
  auto value = body_json(request);
  if (!value) return std::unexpected(value.error());
  auto reader = json::RecordReader::open(*value, "WriteBody", {"path", "content"});
  if (!reader) return invalid_json(reader.error());
  auto path = reader->string("path");
  if (!path) return invalid_json(path.error());
  auto content = reader->string("content");
  if (!content) return invalid_json(content.error());
  return WriteBody{std::move(*path), std::move(*content)};
}

struct WriteDocxBody {
  std::string path;
  std::vector<std::string> paragraphs;
};

std::expected<WriteDocxBody, LocalResponse> read_write_docx_body(const LocalRequest& request) {
  auto value = body_json(request);
  if (!value) return std::unexpected(value.error());
  auto reader = json::RecordReader::open(*value, "WriteDocxBody", {"path", "paragraphs"});
  if (!reader) return invalid_json(reader.error());
  auto path = reader->string("path");
  if (!path) return invalid_json(path.error());
  auto list = reader->value("paragraphs");
  if (!list) return invalid_json(list.error());
  // Checked here because the reader hands back this member as a raw value of whatever type was
  // sent.
  if (!list->is_array()) return invalid_json(json::invalid_type(*list, "a sequence"));
  WriteDocxBody body{std::move(*path), {}};
  // One wrong item refuses the whole body: ["a", 3] fails at 3 before anything is written. An
  // empty list passes and gives no paragraphs.
  for (const auto& item : *list) {
    if (!item.is_string()) return invalid_json(json::invalid_type(item, "a string"));
    body.paragraphs.push_back(item.get<std::string>());
  }
  return body;
}

LocalResponse route_write(const RouteContext& c) {
  auto body = read_write_body(c.request);
  if (!body) return body.error();
  auto written = write_text_in_folder(*c.folder, body->path, body->content);
  if (!written) return path_error_response(written.error());
  return done_response();
}

// The body is read completely before prepare_write, so a malformed request never reaches the
// folder. What is then written to is the path prepare_write returned, not the one the client sent.
LocalResponse route_write_docx(const RouteContext& c) {
  auto body = read_write_docx_body(c.request);
  if (!body) return body.error();
  auto path = prepare_write(*c.folder, body->path);
  if (!path) return path_error_response(path.error());
  if (auto written = write_docx_in_folder(*c.folder, *path, body->paragraphs); !written) {
    return json_error_response(400, written.error());
  }
  return done_response();
}

struct Route {
  std::string_view method;
  std::string_view path;
  // Enforced by route_local_request before the handler runs; it must be true for a handler that
  // dereferences the folder.
  bool needs_folder;
  LocalResponse (*run)(const RouteContext&);
};

// The size must follow the number of entries: with a larger one, the spare entries would have an
// empty method and path and a null handler.
constexpr std::array<Route, 6> kRoutes = {{
    {"GET", "/status", false, route_status},
    {"GET", "/list", true, route_list},
    {"GET", "/read", true, route_read},
    {"GET", "/read_docx", true, route_read_docx},
    {"POST", "/write", true, route_write},
    {"POST", "/write_docx", true, route_write_docx},
}};

// Method and path must match exactly, letter case included: "/list?path=x" finds the list route,
// "/list/" and POST "/read" find nothing. The pointer leads into the constant table and stays
// valid.
const Route* find_route(std::string_view method, std::string_view target) {
  const auto path = split_target(target).first;
  for (const auto& route : kRoutes) {
    if (route.method == method && route.path == path) return &route;
  }
  return nullptr;
}

}  // namespace

LocalResponse json_error_response(int status, std::string_view message) {
  OJson body = OJson::object();
  body["error"] = std::string(message);
  return LocalResponse{status, {}, json::dump(body)};
}

LocalResponse json_ok_response(const OJson& value) {
  return LocalResponse{200, {}, json::dump(value)};
}

// The body is a bare array, unlike the other replies, which are objects; an empty folder gives an
// empty array.
LocalResponse json_names_response(const std::vector<std::string>& names) {
  Json list = Json::array();
  for (const auto& name : names) list.push_back(name);
  return LocalResponse{200, {}, json::dump(list)};
}

// Walks the pairs from the left: in "/read?a=1&path=b%20c", "a=1" is skipped and "b c" returned.
// Names are compared undecoded, so "p%61th" is not taken for "path". "path=" gives an empty
// string, which callers can tell from none.
std::optional<std::string> query_path_param(std::string_view target) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  for (;;) {
    const std::size_t amp = query.find('&');
    // Without a further "&", amp is npos and substr takes the rest of the query.
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    if (pair.substr(0, eq) == "path") {
      std::string value = url::percent_decode(pair.substr(eq + 1));
      // Tested after decoding, since escapes such as %FF can produce bytes that the target itself
      // did not show.
      if (!text::is_valid_utf8(value)) return std::nullopt;
      return value;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query = query.substr(amp + 1);
  }
}

Result<std::string> read_docx_in_folder(const ProjectFolder& folder, std::string_view resolved) {
  auto text = read_docx_text(folder, resolved);
  if (!text) return fail(text.error().text);
  return std::move(*text);
}

Status write_docx_in_folder(const ProjectFolder& folder, std::string_view resolved,
                            const std::vector<std::string>& paragraphs) {
  auto written = write_docx_file(folder, resolved, paragraphs);
  if (!written) return fail(written.error().text);
  return {};
}

// The route is judged first, so an unknown one gets 404 whatever the token. The network side calls
// this on the head alone, before it reads the body.
std::optional<LocalResponse> refuse_local_request(std::string_view method, std::string_view target,
                                                  const std::vector<LocalHeader>& headers,
                                                  const std::optional<std::string>& write_token) {
  if (!find_route(method, target)) return json_error_response(404, "not_found");
  if (!authorised(headers, write_token)) {
    LocalResponse refused = json_error_response(401, "unauthorized");
    refused.headers.push_back({"WWW-Authenticate", "Bearer"});
    return refused;
  }
  return std::nullopt;
}

LocalResponse route_local_request(const LocalRequest& request,
                                  const shell::WorkingFolderSlot& working_dir,
                                  const std::optional<std::string>& write_token,
                                  std::uint16_t port) {
  // Judged again here although the network side already did so on the head, so that no caller can
  // reach a handler without the token.
  if (auto refused = refuse_local_request(request.method, request.target, request.headers,
                                          write_token)) {
    return std::move(*refused);
  }
  // Cannot be null: the refusal above has already answered requests without a route.
  const Route* route = find_route(request.method, request.target);
  // Copied under the slot's lock; the file work runs without it.
  const auto folder = working_dir.get();
  // Comes after the token check, so only an authorised client learns that no folder is set. The
  // handlers' unchecked use of the folder depends on this line.
  if (route->needs_folder && !folder) return json_error_response(400, "no_working_dir");
  return route->run(RouteContext{request, request.target, folder, port});
}

}  // namespace telva::files
