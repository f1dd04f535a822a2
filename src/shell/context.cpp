/*
 * Gathers what the build fixed (name, version, identifier, page table, icon) into one context,
 * then checks it. The first check that fails ends generate_context with a French message, so a
 * caller holds either a context that passed all three or an error.
 */
#include "shell/context.hpp"

#include "shell/asset_table.hpp"
#include "shell/settings.hpp"
#include "shell/updater_version.hpp"

namespace telva::embedded {
extern const std::uint8_t window_icon_rgba[];
extern const std::size_t window_icon_rgba_size;
}  // namespace telva::embedded

namespace telva::shell {

bool is_semantic_version(std::string_view v) {
  // The build's version is written without the "v" that release tags may carry.
  return !v.starts_with('v') && parse_semver(v).has_value();
}

Result<ShellContext> generate_context() {
  ShellContext context;
  context.product_name = "TELVA";
  context.version = std::string(settings::kVersion);
  context.app_id = std::string(settings::kAppId);
  context.assets = &AssetTable::embedded();
  context.window_icon = {embedded::window_icon_rgba, embedded::window_icon_rgba_size};
  if (!is_semantic_version(context.version)) {
    return fail("version de l'application invalide : " + context.version);
  }
  // The lookup is made with a leading slash: the page "index.html" is sought as "/index.html".
  if (!context.assets->lookup("/" + context.window.page)) {
    return fail("page de démarrage absente des documents intégrés");
  }
  if (context.window_icon.size() != 32 * 32 * 4) {
    return fail("icône de la fenêtre invalide");
  }
  return context;
}

}  // namespace telva::shell
