/*
 * Counts writers and flags moves per project in one map, testing and changing an entry under the
 * same mutex hold, so two callers cannot both pass a check that should exclude one of them. An
 * entering call returns a lease, and the end of that lease undoes the change through leave(). A
 * project without an entry counts as idle, so entries are erased once nothing marks them.
 */
#include "shell/history_gate.hpp"

#include <utility>

namespace telva::shell {

HistoryGate::Lease& HistoryGate::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The lease held so far ends first; overwriting gate_ directly would leave its project marked
    // busy.
    release();
    gate_ = std::exchange(other.gate_, nullptr);
    project_id_ = std::move(other.project_id_);
    move_ = other.move_;
  }
  return *this;
}

void HistoryGate::Lease::release() {
  // Clearing gate_ before the call keeps a second release, or the destructor after it, from
  // leaving twice.
  if (HistoryGate* gate = std::exchange(gate_, nullptr)) gate->leave(project_id_, move_);
}

Result<HistoryGate::Lease> HistoryGate::enter_write(std::string_view project_id,
                                                    WhenUnsettled unsettled) {
  std::lock_guard lock(mu_);
  auto it = projects_.find(project_id);
  if (it == projects_.end()) it = projects_.emplace(std::string(project_id), Entry{}).first;
  if (it->second.moving) return fail(std::string(msg::kHistoryMoving));
  if (it->second.unsettled && unsettled == WhenUnsettled::refuse) {
    return fail(std::string(msg::kHistoryUnsettled));
  }
  ++it->second.writers;
  return Lease(this, std::string(project_id), false);
}

Result<HistoryGate::Lease> HistoryGate::enter_move(std::string_view project_id) {
  std::lock_guard lock(mu_);
  auto it = projects_.find(project_id);
  if (it == projects_.end()) it = projects_.emplace(std::string(project_id), Entry{}).first;
  if (it->second.moving) return fail(std::string(msg::kHistoryMoving));
  if (it->second.writers > 0) return fail(std::string(msg::kHistoryWriting));
  it->second.moving = true;
  return Lease(this, std::string(project_id), true);
}

void HistoryGate::leave(const std::string& project_id, bool move) {
  std::lock_guard lock(mu_);
  auto it = projects_.find(project_id);
  if (it == projects_.end()) return;
  if (move) {
    it->second.moving = false;
  } else if (it->second.writers > 0) {
    --it->second.writers;
  }
  // With two writers, the first departure leaves a count of 1 and keeps the entry; the second
  // reaches 0 and erases it unless the project is unsettled.
  if (idle(it->second)) projects_.erase(it);
}

void HistoryGate::unsettle(std::string_view project_id) {
  std::lock_guard lock(mu_);
  auto it = projects_.find(project_id);
  if (it == projects_.end()) it = projects_.emplace(std::string(project_id), Entry{}).first;
  it->second.unsettled = true;
}

void HistoryGate::settle(std::string_view project_id) {
  std::lock_guard lock(mu_);
  auto it = projects_.find(project_id);
  if (it == projects_.end()) return;
  it->second.unsettled = false;
  if (idle(it->second)) projects_.erase(it);
}

}  // namespace telva::shell
