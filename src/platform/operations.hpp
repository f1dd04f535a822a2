// The small platform operations that several parts of the application call: projects,
// conversations of a project, the account-key envelope, workflows and the end of the
// encryption migration. Each takes the platform client and the signed-in user's token, blocks
// until the reply is read, and answers the value or the French failure text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/platform_client.hpp"
#include "platform/records.hpp"

namespace telva::platform {

// GET /sessions: the user's projects, in the platform's order.
Result<std::vector<SessionInfo>> fetch_sessions(const PlatformClient& platform,
                                                std::string_view token);
// GET /sessions?kinds=all: every project of the account, whatever its kind.
Result<std::vector<SessionInfo>> fetch_all_sessions(const PlatformClient& platform,
                                                    std::string_view token);
// PATCH /sessions/{id}/storage with {"storage": mode}.
Result<SessionInfo> patch_session_storage(const PlatformClient& platform, std::string_view token,
                                          std::string_view project_id, std::string_view storage);
// GET /sessions/{id}/conversations: one JSON value per conversation.
Result<std::vector<Json>> fetch_conversations(const PlatformClient& platform,
                                              std::string_view token, std::string_view project_id);
// POST /sessions/{id}/encrypt with the body (300 s), and "x-files-key" when a files key is
// given.
Result<SessionInfo> encrypt_session_request(const PlatformClient& platform, std::string_view token,
                                            std::string_view project_id, const Json& body,
                                            std::optional<std::string_view> files_key);
// POST (first envelope) or PUT (replace) /account/key with {"envelope": envelope}; the
// envelope is the vault's record written as a JSON object.
Status upload_key_envelope(const PlatformClient& platform, std::string_view token,
                           const Json& envelope, bool replace);
// GET /workflows: the account's own workflows.
Result<std::vector<WorkflowInfo>> fetch_workflows(const PlatformClient& platform,
                                                  std::string_view token);
// PATCH /workflows/{id} with {content, kind, title} as given.
Result<WorkflowInfo> patch_workflow(const PlatformClient& platform, std::string_view token,
                                    std::string_view workflow_id, std::string_view title,
                                    std::string_view kind, std::string_view content);
// POST /account/encryption/complete with {}.
Status complete_encryption(const PlatformClient& platform, std::string_view token);

}  // namespace telva::platform
