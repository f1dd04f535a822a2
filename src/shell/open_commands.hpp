// Handing the project's folder, a cited file or the tutorials page to the system's default
// application: which files a source may open, the tutorials page's address, and the three
// opener commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "shell/dispatcher.hpp"

namespace telva::shell {

namespace msg {
inline constexpr std::string_view kFileTypeRefused =
    "Ce type de fichier ne s'ouvre pas depuis une source : ";
inline constexpr std::string_view kFileMissing = "Fichier introuvable dans le dossier du projet : ";
inline constexpr std::string_view kInvalidServerAddress = "adresse du serveur invalide : ";
}  // namespace msg

// Whether a cited file's type may be opened from a source: its extension (ASCII letters
// compared in lower case) is one of the document types of the list. A name without extension,
// or whose only "." is its first character, is refused.
bool openable_from_source(std::string_view path);

// The tutorials page of the server at `base` (AUTH_PROXY_URL or the built-in address):
// "{scheme}://{host}/tutoriels" with "#tuto-{n}" for tutorials 1 to 6, the scheme in lower case.
// The port is dropped for https. Only http and https addresses are accepted, in any case.
Result<std::string> tutorials_url(std::string_view base, std::optional<std::uint8_t> tuto);

// Registers open_project_folder, open_project_file and open_tutorials.
void register_opener_commands(Registry& registry);

}  // namespace telva::shell
