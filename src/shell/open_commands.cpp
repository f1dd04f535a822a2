#include "shell/open_commands.hpp"

#include <array>
#include <filesystem>
#include <system_error>

#include "agent/file_tools.hpp"
#include "core/text.hpp"
#include "files/fileops.hpp"
#include "shell/guards.hpp"
#include "shell/project_folder.hpp"
#include "shell/projects.hpp"
#include "shell/settings.hpp"

namespace telva::shell {

bool openable_from_source(std::string_view path) {
  static constexpr std::array<std::string_view, 23> kTypes = {
      "md",   "pdf",  "doc",  "odt",  "rtf",  "xls",  "ods",   "csv",
      "tsv",  "ppt",  "odp",  "txt",  "xml",  "htm",  "key",   "docx",
      "xlsx", "xlsm", "pptx", "json", "html", "pages", "numbers"};
  const auto ext = agent::file_extension(path);
  if (!ext) return false;
  for (auto t : kTypes) {
    if (*ext == t) return true;
  }
  return false;
}

Result<std::string> tutorials_url(std::string_view base, std::optional<std::uint8_t> tuto) {
  std::string_view b = text::trim(base);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  const auto invalid = [&] { return fail(std::string(msg::kInvalidServerAddress) + std::string(b)); };

  const auto sep = b.find("://");
  if (sep == std::string_view::npos) return invalid();
  const std::string_view written = b.substr(0, sep);
  const std::string_view rest = b.substr(sep + 3);
  std::string_view host = rest.substr(0, rest.find('/'));
  // Only a scheme written exactly "https" loses the port; "HTTPS" keeps it.
  if (written == "https") {
    // The page is served on the default port; a bracketed IPv6 address without a port has its
    // last ":" inside the brackets and stays whole.
    const auto colon = host.rfind(':');
    if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
      host = host.substr(0, colon);
    }
  }
  if (host.empty()) return invalid();
  // Only a web address goes to the browser; any other scheme could start another program.
  // Schemes are case-insensitive; the page's address is written with the scheme in lower
  // case, the only form the opener takes.
  std::string scheme(written);
  for (char& c : scheme) c = text::ascii_lower(c);
  if (scheme != "https" && scheme != "http") return invalid();

  std::string url = std::move(scheme);
  url += "://";
  url += host;
  url += "/tutoriels";
  if (tuto && *tuto >= 1 && *tuto <= 6) url += "#tuto-" + std::to_string(*tuto);
  return url;
}

namespace {

constexpr std::string_view kNoLauncher = "aucune application n'est disponible pour l'ouvrir";

CommandResult open_project_folder(CommandContext& ctx, const Args&) {
  const auto project = ctx.state.project.get();
  const std::string folder = project ? project->working_dir : std::string();
  if (folder.empty()) return fail(std::string(msg::kNoFolder));
  if (!installable_folder(folder)) return fail(std::string(msg::kFolderMissing) + folder);
  // Still the folder the project opened, not whatever a link now leads to.
  if (auto same = files::check_folder(folder_in_use(ctx.state, folder)); !same) {
    return fail(files::path_error_text(same.error()));
  }
  if (!ctx.ports.opener) return fail(with_context("ouverture du dossier impossible", kNoLauncher));
  if (auto opened = ctx.ports.opener->open_path(folder); !opened) {
    return fail(with_context("ouverture du dossier impossible", opened.error()));
  }
  return JsonText::null();
}

CommandResult open_project_file(CommandContext& ctx, const Args& args) {
  const std::string path = args.text("path");
  const auto project = ctx.state.project.get();
  const std::string folder = project ? project->working_dir : std::string();
  if (folder.empty()) return fail(std::string(msg::kNoFolder));
  // The type first: a refused type is refused without looking at the disk.
  if (!openable_from_source(path)) return fail(std::string(msg::kFileTypeRefused) + path);
  auto resolved = agent::resolve_in_work_folder(folder_in_use(ctx.state, folder), path);
  if (!resolved) return fail(resolved.error());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*resolved, ec)) {
    return fail(std::string(msg::kFileMissing) + path);
  }
  if (!ctx.ports.opener) return fail(with_context("ouverture du fichier impossible", kNoLauncher));
  if (auto opened = ctx.ports.opener->open_path(*resolved); !opened) {
    return fail(with_context("ouverture du fichier impossible", opened.error()));
  }
  return JsonText::null();
}

CommandResult open_tutorials(CommandContext& ctx, const Args& args) {
  const std::optional<std::uint8_t> tuto = args.opt_byte("tuto");
  std::string base(settings::kDefaultServerUrl);
  if (auto configured = ctx.env.get("AUTH_PROXY_URL");
      configured && text::is_valid_utf8(*configured)) {
    base = std::move(*configured);
  }
  auto url = tutorials_url(base, tuto);
  if (!url) return fail(url.error());
  if (!ctx.ports.opener) return fail(with_context("ouverture du navigateur impossible", kNoLauncher));
  if (auto opened = ctx.ports.opener->open_url(*url); !opened) {
    return fail(with_context("ouverture du navigateur impossible", opened.error()));
  }
  return JsonText::null();
}

}  // namespace

void register_opener_commands(Registry& registry) {
  registry.add("open_project_folder", open_project_folder);
  registry.add("open_project_file", open_project_file);
  registry.add("open_tutorials", open_tutorials);
}

}  // namespace telva::shell
