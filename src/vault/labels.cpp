/*
 * Builds the labels that end in an id, by plain concatenation of a fixed text, an optional key
 * version and the id. Ids go in as given, with no escaping or check.
 */
#include "vault/labels.hpp"

namespace telva::vault::labels {
namespace {

std::string with_id(std::string_view fixed, std::string_view id) {
  std::string out;
  out.reserve(fixed.size() + id.size());
  out.append(fixed);
  out.append(id);
  return out;
}

// The version comes first because it is digits with at most a leading minus, so the first ":"
// after the fixed text ends it even when the id holds one: version 3 and id "a:b" give
// "telva/org-key:3:a:b".
std::string with_version_and_id(std::string_view fixed, std::int64_t version,
                                std::string_view id) {
  std::string out(fixed);
  out += std::to_string(version);
  out += ':';
  out.append(id);
  return out;
}

}  // namespace

std::string project_key(std::string_view project_id) { return with_id(kProjectKey, project_id); }
std::string project_content(std::string_view project_id) {
  return with_id(kProjectContent, project_id);
}
std::string files_key(std::string_view project_id) { return with_id(kFilesKey, project_id); }
std::string org_key(std::string_view org_id, std::int64_t version) {
  return with_version_and_id(kOrgKey, version, org_id);
}
std::string org_workflow(std::string_view org_id, std::int64_t version) {
  return with_version_and_id(kOrgWorkflow, version, org_id);
}

}  // namespace telva::vault::labels
