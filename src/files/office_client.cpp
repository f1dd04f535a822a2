// The requests of the two office tools: every path the model gives is confined to the project
// folder here before the worker sees it.
#include <array>
#include <cstdint>

#include "files/fileops.hpp"
#include "files/office.hpp"

namespace telva::files {

namespace {

// Names are compared exactly, so "Write_Cell" or a missing operation is refused before a path is
// looked at or a folder is made.
constexpr std::array<std::string_view, 6> kWriteOperations = {
    "write_cell", "write_docx", "write_pptx", "write_pdf", "merge_pdf", "insert_pdf_image"};

// A path of the tool's arguments, absolute or relative, resolved inside the folder.
Result<std::string> resolve_argument_path(const ProjectFolder& folder, std::string_view path) {
  // Both forms are first reduced to a path relative to the folder, so that the resolution below
  // has a single case to handle; each step fails with its own text.
  auto rel = relative_to_folder(folder, path);
  if (!rel) return fail(rel.error());
  auto resolved = resolve_in_folder(folder, *rel);
  if (!resolved) return fail(path_error_text(resolved.error()));
  return *resolved;
}

}  // namespace

Json worker_folder(const ProjectFolder& folder) {
  // The casts give the device and inode numbers one fixed unsigned type in the JSON, whatever
  // types the platform uses for them.
  return Json{{"path", folder.path},
              {"device", static_cast<std::uint64_t>(folder.device)},
              {"inode", static_cast<std::uint64_t>(folder.inode)}};
}

Result<std::string> OfficeClient::read(const Json& args, std::string_view gateway_url,
                                       std::string_view auth_token,
                                       const InterpreterChoice& choice) const {
  auto path = required_path_param(args);
  if (!path) return fail(path.error());
  auto resolved = resolve_argument_path(folder, *path);
  if (!resolved) return fail(resolved.error());
  // Built member by member rather than copied from the arguments, so a "folder" or "gateway_url"
  // put there by the model never reaches the worker.
  const Json request{{"operation", "read"},
                     {"path", *resolved},
                     {"folder", worker_folder(folder)},
                     {"gateway_url", gateway_url},
                     {"auth_token", auth_token}};
  return office_call(request, app_dir, choice);
}

Result<std::string> build_write_request(const OfficeClient& client, const Json& args,
                                        const InterpreterChoice& choice) {
  const Json* operation = nullptr;
  if (args.is_object()) {
    if (auto it = args.find("operation"); it != args.end()) operation = &*it;
  }
  // The order of the tests matters: the pointer stays null when the arguments are not an object or
  // lack the member, and get_ref throws on a value that is not a string. Past this point the
  // arguments are known to be an object.
  if (!operation || !operation->is_string() ||
      std::find(kWriteOperations.begin(), kWriteOperations.end(),
                operation->get_ref<const std::string&>()) == kWriteOperations.end()) {
    return fail("operation bureautique inconnue");
  }

  auto path = required_path_param(args);
  if (!path) return fail(path.error());
  auto rel = relative_to_folder(client.folder, *path);
  if (!rel) return fail(rel.error());
  // The target's missing parent folders are made now, before the worker runs.
  auto target = prepare_write(client.folder, *rel);
  if (!target) return fail(path_error_text(target.error()));

  // Starts as a copy so that the operation's other members pass through as given; the path and
  // folder are then overwritten, whatever the arguments held under those names.
  Json request = args;
  request["path"] = *target;
  request["folder"] = worker_folder(client.folder);

  if (auto it = args.find("sources"); it != args.end() && it->is_array()) {
    Json resolved = Json::array();
    // Types are checked over the whole list before any path is resolved: ["a.pdf", 3] gets the
    // text about strings even if a.pdf could not be resolved. The order of the list is kept.
    for (const auto& source : *it) {
      if (!source.is_string()) return fail("sources doit être une liste de chaînes de caractères");
    }
    for (const auto& source : *it) {
      auto one = resolve_argument_path(client.folder, source.get_ref<const std::string&>());
      if (!one) return fail(one.error());
      resolved.push_back(*one);
    }
    request["sources"] = std::move(resolved);
  }

  if (auto it = args.find("image"); it != args.end() && it->is_string()) {
    auto image = resolve_argument_path(client.folder, it->get_ref<const std::string&>());
    if (!image) return fail(image.error());
    request["image"] = *image;
  }

  if (auto it = args.find("pages"); it != args.end() && it->is_array()) {
    // The list is rebuilt with one entry per page, in the same order. A page with a text "image"
    // is copied with only that member replaced; a page without one is added unchanged.
    Json pages = Json::array();
    for (const auto& page : *it) {
      if (page.is_object()) {
        if (auto image = page.find("image"); image != page.end() && image->is_string()) {
          auto resolved = resolve_argument_path(client.folder, image->get_ref<const std::string&>());
          if (!resolved) return fail(resolved.error());
          Json copy = page;
          copy["image"] = *resolved;
          pages.push_back(std::move(copy));
          continue;
        }
      }
      pages.push_back(page);
    }
    request["pages"] = std::move(pages);
  }

  return office_call(request, client.app_dir, choice);
}

}  // namespace telva::files
