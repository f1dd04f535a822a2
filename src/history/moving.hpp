// Moving a project's history from the store of its storage mode into another store: the export
// reads every conversation of the project into one common sealed form, the import writes that
// form into history.db or sends it to the platform.
//
// Exported conversation (a generic value, so its members come out in byte order):
//   {"created_at", "id", "messages": [{"created_at", "enc", "role"}, ...], "title", "updated_at"}
// Every `title` and every `enc` is sealed text under the project's key, whatever the store it
// came from: what was stored sealed goes out as it was, what was kept in clear is sealed now.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "history/records.hpp"
#include "history/stores.hpp"

namespace telva::history {

// Conversations per import request to the platform.
inline constexpr std::size_t kImportBatchSize = 20;

// A message of the memory store in its stored form: {"created_at", "enc", "role"}, `enc` the
// sealed compact JSON of the message without its store members.
Result<Json> seal_memory_message(const HistoryStores& stores, const HistoryScope& scope,
                                 const Json& message);

// Every conversation of the project in the store that `scope.storage` names ("none" memory,
// "local" history.db, anything else the platform), in that store's listing order. The first
// failure (database, platform, sealing) ends the export and nothing is returned.
Result<std::vector<Json>> export_conversations(const HistoryStores& stores,
                                               const HistoryScope& scope);

// Writes an export into the target store of the project `scope.session_id`, so that running
// it again after a failure or a kill writes nothing twice:
//   "local"  history.db, in one transaction (all of it or nothing) that replaces whatever the
//            project held there;
//   "server" the platform, in requests of at most 20 conversations in export order (the
//            batches sent before a failing one stay on the platform). A conversation that the
//            platform already holds with the same title and messages (a batch of an earlier
//            attempt) is left out; when what it holds under that id differs (an older state of
//            the conversation), that copy is deleted there and this one sent in its place. Once
//            every request has succeeded, the conversations the platform listed that the export
//            does not hold (older copies of conversations deleted since) are deleted there, so
//            that it holds exactly the export;
//   any other target: nothing.
Status write_exported_conversations(const HistoryStores& stores, const HistoryScope& scope,
                                    const std::vector<Json>& exported, std::string_view target);

// Exports from the store of `scope.storage`, then writes into `target`; answers the number of
// conversations exported. An export failure writes nothing.
Result<std::size_t> import_conversations(const HistoryStores& stores, const HistoryScope& scope,
                                         std::string_view target);

// Finishes a move of the project's history that stopped half-way (the application was killed,
// or a step failed once the platform already recorded the new mode): the project's
// conversations that a store of this computer keeps although the project's mode (the
// platform's record, in `scope`) does not name that store.
//   mode "server": they are what the project held while this computer's store was the truth:
//                  the platform is made to hold exactly them (as an import to "server" does:
//                  what it lacks or holds differently sent, what they do not hold deleted
//                  there), then they leave this computer;
//   mode "local":  those of the memory store go into history.db unless it holds that id, then
//                  leave the memory store;
//   mode "none":   those of history.db are erased (a move to "none" gives the history up).
// Nothing to do is the usual case and costs no request. The first failure ends it with its
// text; running it again finishes what is left.
Status finish_interrupted_move(const HistoryStores& stores, const HistoryScope& scope);

// Whether finish_interrupted_move has anything to do for the project (a store of this computer
// keeps conversations that its mode does not name); reads this computer's stores only.
Result<bool> move_left_unfinished(const HistoryStores& stores, const HistoryScope& scope);

}  // namespace telva::history
