// Moving a project's history from the store of its storage mode into another store: the export
// reads every conversation of the project into one common sealed form, the import writes that
// form into history.db or sends it to the platform.
//
// Exported conversation (a generic value, so its members come out in byte order):
//   {"created_at", "id", "messages": [{"created_at", "enc", "role"}, ...], "title", "updated_at"}
// Every `title` and every `enc` is sealed text under the project's key, whatever the store it
// came from: what was stored sealed goes out as it was, what was kept in clear is sealed now.
//
// Other computers of the account write too, and the platform's word is not this computer's: a
// move writes only what this computer holds, replaces a conversation only with a version that
// holds all of the one it replaces (on the platform, by appending the messages it lacks, so that
// nothing written there meanwhile and no rating is lost), and deletes on the platform only a
// conversation that this computer took from there and that nobody changed since. Where both sides changed one
// conversation, both versions are kept: this computer's under an id of its own (drawn from the
// computer, the moment and the random source), its title followed by the computer's name and the
// date and time, « Budget (version de poste-bureau, 18/12 09:42) ». A move is finished only when this computer noted starting it
// (local_note_move): the platform's mode alone never makes it erase or send anything.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "history/local_history.hpp"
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

// The platform's conversations of the project, exported, each with what identified it there.
struct PlatformExport {
  std::vector<Json> conversations;
  std::vector<PlatformCopy> copies;  // in the same order
};
Result<PlatformExport> export_from_platform(const HistoryStores& stores,
                                            const HistoryScope& scope);

// Every conversation of the project that this computer keeps, in history.db and in memory
// (one that both keep goes once, as history.db holds it).
Result<std::vector<Json>> export_held_here(const HistoryStores& stores, const HistoryScope& scope);

// Writes an export into the target store of the project `scope.session_id`; running it again
// after a failure or a kill writes nothing twice:
//   "local"  history.db, in one transaction (all of it or nothing): a conversation the project
//            does not hold is added; one it holds is replaced only by a version that holds all
//            of it; where both changed, the version held here is set aside (another id, its
//            title marked) and the exported one takes its place;
//   "server" the platform (send_to_platform, with what this computer took from there);
//   any other target: nothing.
Status write_exported_conversations(const HistoryStores& stores, const HistoryScope& scope,
                                    const std::vector<Json>& exported, std::string_view target);

// Exports from the store of `scope.storage`, then writes into `target`; answers the number of
// conversations exported. An export failure writes nothing.
Result<std::size_t> import_conversations(const HistoryStores& stores, const HistoryScope& scope,
                                         std::string_view target);

// Sends this computer's conversations `held` to the platform, in requests of at most 20: one
// the platform lacks is sent; one it holds the same, or longer (written to since), is left out;
// one it holds in an older state (all of which `held` holds) is brought up to date there, its
// missing messages appended in order (a title renamed here set too), nothing deleted; where
// both changed, this computer's version is sent under another id. Once every
// request has succeeded, the conversations that `taken` names, that `held` no longer holds
// (deleted here) and that the platform still holds exactly as taken are deleted there; nothing
// else is. One that `taken` names, that `held` holds exactly as taken and that the platform no
// longer lists was deleted there by another computer: it is not sent, and goes from history.db.
// What is sent of `held` is noted as taken as each request succeeds. The first failure ends it
// (what was sent stays).
// `deleted_here`: whether the conversations deleted here go from the platform as above, or all
// stay there (sending what is kept here into a project already kept there deletes nothing).
enum class DeletedHere { goes_there, stays_there };
Status send_to_platform(const HistoryStores& stores, const HistoryScope& scope,
                        const std::vector<Json>& held, const std::vector<PlatformCopy>& taken,
                        DeletedHere deleted_here = DeletedHere::goes_there);

// Copies into history.db (as write_exported_conversations does for "local") with `write`'s
// note and taken conversations in the same transaction; `record_added`: the rows it adds are
// recorded as the move's (a move taken back removes them). With `write.taken` (the platform's
// whole list), a conversation taken before that the list lacks and that is unchanged here since
// was deleted there by another computer: it goes from history.db.
Status copy_into_local(const HistoryStores& stores, const HistoryScope& scope,
                       const std::vector<Json>& incoming, LocalMoveWrite write,
                       bool record_added);

// After the platform recorded "local": what it holds that is new or changed since this computer
// took the project's history (written meanwhile by another computer) comes into history.db, and
// what another computer deleted there meanwhile goes (as copy_into_local says).
Status bring_in_from_platform(const HistoryStores& stores, const HistoryScope& scope);

// Ends a move to "server" once the platform holds what this computer kept: that goes from
// history.db and memory, with what was taken from the platform and the note.
Status end_move_to_server(const HistoryStores& stores, std::string_view project_id);

// Finishes the move of the project's history that this computer noted starting and that
// stopped half-way (the application was killed, or a step failed), as the platform's record (in
// `scope`) now says:
//   its mode is the move's target: the move is finished ("server": this computer's history sent
//     as send_to_platform does, then erased here; "local": what arrived on the platform since
//     the copy brought in, the memory copy dropped; "none": a former history.db copy erased);
//   its mode is the one the move left: the move never took effect, or was taken back; rows it
//     added to history.db go again (unless they were copied out of a memory store that is gone
//     since: then they stay, kept here);
//   another mode: another computer changed it since; nothing more of this move is done.
// Without a note nothing is done: what this computer keeps stays, and nothing is sent. The
// first failure ends it with its text; running it again finishes what is left.
Status finish_interrupted_move(const HistoryStores& stores, const HistoryScope& scope);

// The one step for what this computer keeps of the project outside the store of its mode
// (`scope.storage`, which the platform records), asked for by asking for that mode again:
//   a mode on the platform: everything kept here is sent (send_to_platform; nothing deleted
//     there), then erased here, once `mode_still_there` says the platform still records that
//     mode (otherwise it stays here);
//   "local": the memory copy and what the platform holds that is new or changed since this
//     computer took it come into history.db;
//   "none": nothing.
Status bring_kept_here(const HistoryStores& stores, const HistoryScope& scope,
                       const std::function<Result<bool>()>& mode_still_there);

// Whether a move of the project noted here is not over.
Result<bool> move_left_unfinished(const HistoryStores& stores, std::string_view project_id);

// The conversations this computer keeps of the project in a store its mode (`scope.storage`)
// does not name, while no move of it noted here is under way: its mode was changed elsewhere.
Result<std::size_t> kept_here(const HistoryStores& stores, const HistoryScope& scope);

// The line the window shows about a project kept "local" of which this computer holds nothing.
inline constexpr std::string_view kKeptElsewhere =
    "Les conversations de ce projet sont gardées sur le poste où elles ont été écrites : celles "
    "d’un autre poste ne s’affichent pas ici.";

// The line the window shows about those `count` conversations in a project of mode `mode`, and
// the label of its button for bring_kept_here (none for "none").
std::string kept_here_notice(std::size_t count, std::string_view mode);
std::optional<std::string> kept_here_action(std::string_view mode);

}  // namespace telva::history
