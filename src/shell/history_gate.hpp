// Who is changing a project's history at this moment. A move of the history to another store
// (a storage-mode change, the sealing of a plain project) copies every conversation, tells the
// platform, then erases the old copy: a message saved meanwhile would land in a store that is
// being left and be erased with it. So, per project:
//   - writes (a turn from its start to its end, a conversation command) may run together;
//   - a move runs alone: it is refused while a write or another move of the project runs,
//     and every write of the project is refused while it runs;
//   - after a move whose outcome this computer could not learn (the platform's record could not
//     be read, or what the move left could not be finished), the project is unsettled: every
//     write of it is refused until an opening has read the platform's record and finished the
//     move, since a message stored meanwhile could land in the store the project is leaving.
// Nothing waits: a refusal answers at once with its French text, and the caller stores nothing.
//
// Leases end when they are destroyed; a lease may outlive nothing but the gate, which lives in
// AppState for the whole process.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace telva::shell {

namespace msg {
// A write (or another move) while the project's history is being moved or sealed.
inline constexpr std::string_view kHistoryMoving =
    "Les conversations de ce projet sont en train d'être déplacées ou chiffrées : attends la "
    "fin de l'opération, puis réessaie.";
// A move while a message of the project is being saved (a turn that was stopped may still be
// finishing its last step).
inline constexpr std::string_view kHistoryWriting =
    "Des messages de ce projet sont encore en cours d'enregistrement : attends la fin de la "
    "réponse de l'assistant, puis réessaie.";
// A write while the project is unsettled (above).
inline constexpr std::string_view kHistoryUnsettled =
    "Le changement de mode de conservation de ce projet n'a pas pu être confirmé : rien n'a "
    "été enregistré. Rouvre le projet pour terminer ce changement, puis réessaie.";
}  // namespace msg

class HistoryGate {
 public:
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept { *this = std::move(other); }
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    // Ends the lease now (also done by the destructor); a second call does nothing.
    void release();
    bool held() const { return gate_ != nullptr; }

   private:
    friend class HistoryGate;
    Lease(HistoryGate* gate, std::string project_id, bool move)
        : gate_(gate), project_id_(std::move(project_id)), move_(move) {}
    HistoryGate* gate_ = nullptr;
    std::string project_id_;
    bool move_ = false;
  };

  HistoryGate() = default;
  HistoryGate(const HistoryGate&) = delete;
  HistoryGate& operator=(const HistoryGate&) = delete;

  // What a write does while the project is unsettled: a write of its history is refused
  // (kHistoryUnsettled); the removal of the whole project is not.
  enum class WhenUnsettled { refuse, allow };

  // A write of the project's history; refused (kHistoryMoving) while the project moves, and
  // (kHistoryUnsettled) while it is unsettled unless `unsettled` allows it.
  Result<Lease> enter_write(std::string_view project_id,
                            WhenUnsettled unsettled = WhenUnsettled::refuse);
  // A move of the project's history; refused while it moves already (kHistoryMoving) or while
  // one of its writes runs (kHistoryWriting).
  Result<Lease> enter_move(std::string_view project_id);

  // The project is unsettled from `unsettle` until `settle`.
  void unsettle(std::string_view project_id);
  void settle(std::string_view project_id);

 private:
  struct Entry {
    std::size_t writers = 0;
    bool moving = false;
    bool unsettled = false;
  };
  static bool idle(const Entry& e) { return !e.moving && e.writers == 0 && !e.unsettled; }
  void leave(const std::string& project_id, bool move);

  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> projects_;
};

}  // namespace telva::shell
