// The data inventory: what the platform says it keeps for the account, passed through as it
// comes, and six fixed entries telling what this computer holds, where and in which form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/platform_client.hpp"
#include "shell/dispatcher.hpp"

namespace telva::vault {

inline constexpr std::string_view kInventoryTask = "tâche d'inventaire";
inline constexpr std::string_view kLocalTitle = "Sur ce poste";
// The folder of the document indexes, in the application directory.
inline constexpr std::string_view kIndexDirName = "rag";

// {"form", "what", "where"}
Json inventory_entry(std::string where, std::string what, std::string form);

// GET /account/data: the platform's account of the user's data, as it answers it.
Result<Json> fetch_account_data(const platform::PlatformClient& platform, std::string_view token);

// Whole kilobytes (1024 bytes), rounded down.
std::uint64_t kilobytes(std::uint64_t bytes);

// What a folder holds directly: its entries of any kind, and the bytes of its regular files
// (links not followed, subfolders not entered). A folder that cannot be listed holds nothing.
struct FolderUsage {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
};
FolderUsage folder_usage(const std::filesystem::path& folder);

void register_inventory_commands(shell::Registry& registry);

}  // namespace telva::vault
