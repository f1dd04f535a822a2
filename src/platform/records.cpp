/*
 * Turns platform replies into project, workflow and sign-in records, and writes projects and
 * workflows back as JSON for the page. A read_* function hands a converter to the shared readers
 * of request.hpp, which check the status, parse the body and then call it. The converter opens a
 * RecordReader on the value and passes one member after another through Fill, which holds the
 * first failure until finish gives either the record or that error. read_value_list_of can take
 * over an earlier reading of the body in place of a parse.
 */
#include "platform/records.hpp"

#include <algorithm>
#include <cmath>

#include "platform/request.hpp"

namespace telva::platform {

namespace {

// Reads `field` when present (null counts as present, and is then a wrong type).
template <class T, class F>
Result<T> or_default(const json::RecordReader& r, std::string_view field, T fallback, F read) {
  // Absence alone gives the fallback; a member that is there with a wrong type goes to `read` and
  // fails the record. T is deduced from the fallback, hence 0.0 for a double: a plain 0 would give
  // an int, which Fill cannot match with the member.
  if (!r.has(field)) return fallback;
  return read(field);
}

// JSON has no notation for NaN or infinity.
OJson finite_or_null(double v) { return std::isfinite(v) ? OJson(v) : OJson(nullptr); }

// Moves each member's value into the record, keeping the first failure.
class Fill {
 public:
  template <class T>
  void operator()(T& member, Result<T> read) {
    // Arguments are evaluated before the call, so later members are still read after a failure and
    // their results dropped here. With `name` and `kind` both wrong, the error kept is that of
    // `name`, passed first.
    if (error_) return;
    if (read) {
      member = std::move(*read);
    } else {
      error_ = std::move(read.error());
    }
  }
  template <class T>
  Result<T> finish(T record) {
    // The error is moved out, so finish is called once, after the last member; a partly filled
    // record is dropped.
    if (error_) return fail(std::move(*error_));
    return record;
  }

 private:
  std::optional<std::string> error_;
};

}  // namespace

std::string default_session_model() { return "deepseek-v4.1-flash"; }
std::string default_session_storage() { return "plain"; }

Result<SessionInfo> session_info_from_value(const Json& value) {
  // The 5 matches the leading names, id to created_at, which are read below without a fallback.
  // Making one of them optional means changing its place, this number and its fill line together.
  auto opened = json::RecordReader::open(
      value, "SessionInfo",
      {"id", "name", "working_dir", "kind", "created_at", "estimated_cost_eur", "model", "storage",
       "wrapped_key"},
      5);
  if (!opened) return fail(opened.error());
  const auto& r = *opened;
  SessionInfo out;
  Fill fill;
  fill(out.id, r.string("id"));
  fill(out.name, r.string("name"));
  fill(out.working_dir, r.string("working_dir"));
  fill(out.kind, r.string("kind"));
  fill(out.created_at, r.f64("created_at"));
  fill(out.estimated_cost_eur, or_default(r, "estimated_cost_eur", 0.0,
                                           [&](std::string_view f) { return r.f64(f); }));
  fill(out.model, or_default(r, "model", default_session_model(),
                              [&](std::string_view f) { return r.string(f); }));
  fill(out.storage, or_default(r, "storage", default_session_storage(),
                                [&](std::string_view f) { return r.string(f); }));
  fill(out.wrapped_key, r.opt_string("wrapped_key"));
  return fill.finish(std::move(out));
}

std::optional<std::size_t> workflow_info_field_index(std::string_view name) {
  // The match is exact and the pointer difference is the index: "author" gives 8, "Author" gives
  // none.
  const auto* it = std::find(std::begin(kWorkflowInfoFields), std::end(kWorkflowInfoFields), name);
  if (it == std::end(kWorkflowInfoFields)) return std::nullopt;
  return static_cast<std::size_t>(it - std::begin(kWorkflowInfoFields));
}

Result<WorkflowInfo> workflow_info_from_value(const Json& value) {
  // The names come from the array that workflow_info_field_index searches, but they are listed one
  // by one: a field added there must be added here too. The first six, id to updated_at, have no
  // fallback.
  auto opened = json::RecordReader::open(
      value, "WorkflowInfo",
      {kWorkflowInfoFields[0], kWorkflowInfoFields[1], kWorkflowInfoFields[2],
       kWorkflowInfoFields[3], kWorkflowInfoFields[4], kWorkflowInfoFields[5],
       kWorkflowInfoFields[6], kWorkflowInfoFields[7], kWorkflowInfoFields[8],
       kWorkflowInfoFields[9], kWorkflowInfoFields[10], kWorkflowInfoFields[11],
       kWorkflowInfoFields[12]},
      6);
  if (!opened) return fail(opened.error());
  const auto& r = *opened;
  const auto flag = [&](std::string_view f) { return r.boolean(f); };
  WorkflowInfo out;
  Fill fill;
  fill(out.id, r.string("id"));
  fill(out.title, r.string("title"));
  fill(out.kind, r.string("kind"));
  fill(out.content, r.string("content"));
  fill(out.created_at, r.f64("created_at"));
  fill(out.updated_at, r.f64("updated_at"));
  fill(out.shared, or_default(r, "shared", false, flag));
  fill(out.mine, or_default(r, "mine", false, flag));
  fill(out.author, r.opt_string("author"));
  fill(out.former_member, or_default(r, "former_member", false, flag));
  fill(out.withdrawn, or_default(r, "withdrawn", false, flag));
  fill(out.key_version, r.opt_i64("key_version"));
  fill(out.unreadable, or_default(r, "unreadable", false, flag));
  return fill.finish(std::move(out));
}

Result<LoginResult> login_result_from_value(const Json& value) {
  auto opened =
      json::RecordReader::open(value, "LoginResult", {"token", "username", "expires_at"}, 3);
  if (!opened) return fail(opened.error());
  const auto& r = *opened;
  LoginResult out;
  Fill fill;
  fill(out.token, r.string("token"));
  fill(out.username, r.string("username"));
  fill(out.expires_at, r.f64("expires_at"));
  return fill.finish(std::move(out));
}

// The order of these assignments is the order of the members in the output, so a new member goes
// at its declared place.
OJson write_session_info(const SessionInfo& s) {
  OJson out = OJson::object();
  out["id"] = s.id;
  out["name"] = s.name;
  out["working_dir"] = s.working_dir;
  out["kind"] = s.kind;
  out["created_at"] = finite_or_null(s.created_at);
  out["estimated_cost_eur"] = finite_or_null(s.estimated_cost_eur);
  out["model"] = s.model;
  out["storage"] = s.storage;
  out["wrapped_key"] = s.wrapped_key ? OJson(*s.wrapped_key) : OJson(nullptr);
  return out;
}

OJson write_workflow_info(const WorkflowInfo& w) {
  OJson out = OJson::object();
  out["id"] = w.id;
  out["title"] = w.title;
  out["kind"] = w.kind;
  out["content"] = w.content;
  out["created_at"] = finite_or_null(w.created_at);
  out["updated_at"] = finite_or_null(w.updated_at);
  out["shared"] = w.shared;
  out["mine"] = w.mine;
  out["author"] = w.author ? OJson(*w.author) : OJson(nullptr);
  out["former_member"] = w.former_member;
  out["withdrawn"] = w.withdrawn;
  out["key_version"] = w.key_version ? OJson(*w.key_version) : OJson(nullptr);
  out["unreadable"] = w.unreadable;
  return out;
}

Result<SessionInfo> read_session_info(const http::Response& reply) {
  return read_typed_reply<SessionInfo>(reply, session_info_from_value);
}

// One element refused by the converter fails the whole list; no shortened list is returned.
Result<std::vector<SessionInfo>> read_session_list(const http::Response& reply) {
  return read_typed_list<SessionInfo>(reply, session_info_from_value);
}

Result<WorkflowInfo> read_workflow_info(const http::Response& reply) {
  return read_typed_reply<WorkflowInfo>(reply, workflow_info_from_value);
}

Result<std::vector<WorkflowInfo>> read_workflow_list(const http::Response& reply) {
  return read_typed_list<WorkflowInfo>(reply, workflow_info_from_value);
}

Result<LoginResult> read_login_result(const http::Response& reply) {
  return read_typed_reply<LoginResult>(reply, login_result_from_value);
}

Result<std::vector<Json>> read_value_list(const http::Response& reply) {
  // The converter accepts any element as it is, so after the status and the strict parse just the
  // array shape is checked.
  return read_typed_list<Json>(reply, [](const Json& v) -> Result<Json> { return v; });
}

Result<std::vector<Json>> read_value_list_of(const http::Response& reply, BodyReading reading) {
  // A status outside 2xx goes to the ordinary reader even when there is a reading, because the
  // failure is worded from the reply itself.
  if (!reading || reply.status < 200 || reply.status > 299) return read_value_list(reply);
  if (!*reading) return fail(unreadable_reply(reading->error().message));
  Json& read = **reading;
  if (!read.is_array()) return fail(unreadable_reply(json::invalid_type(read, "a sequence")));
  std::vector<Json> out;
  out.reserve(read.size());
  // Elements are moved, not copied; `read` is left with moved-from values and is not used again.
  for (auto& item : read) out.push_back(std::move(item));
  return out;
}

}  // namespace telva::platform
