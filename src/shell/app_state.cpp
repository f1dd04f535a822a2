/*
 * Takes over the parts made at set-up and creates a working-folder slot when none is passed, so
 * sign-out can clear it without a null test.
 */
#include "shell/app_state.hpp"

#include "shell/project_folder.hpp"

namespace telva::shell {

// Members are initialised in the class's order: `app_dir_` must stay declared before
// `sealed_projects_`, which is built from it.
AppState::AppState(std::filesystem::path app_dir, std::string version,
                   std::shared_ptr<WorkingFolderSlot> working_dir,
                   std::shared_ptr<HistoryDb> history_db,
                   std::shared_ptr<const platform::PlatformClient> platform_client)
    : platform(std::move(platform_client)),
      app_dir_(std::move(app_dir)),
      version_(std::move(version)),
      working_dir_(working_dir ? std::move(working_dir) : std::make_shared<WorkingFolderSlot>()),
      history_db_(std::move(history_db)),
      sealed_projects_(std::make_shared<SealedProjects>(app_dir_)) {}

}  // namespace telva::shell
