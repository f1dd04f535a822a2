// The read of every passage of a project's index for one search. Each passage gives its
// ranking key (cosine with the query, keyword counts) and its row id, in scan order (ascending
// id); its texts are not kept. The texts of the few passages the answer shows are read
// afterwards by id, in the same snapshot of the index.
//
// A large index is read by several connections at once, one per core, each over a range of
// ids; their read transactions are checked to share one snapshot (no commit between the first
// and the last one began), otherwise the index is read by one connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "index/hybrid.hpp"

namespace telva::index {

struct PassageTexts {
  std::string file_path;
  std::string label;
  std::string text;
};

class PassageScan {
 public:
  // Opens the project's index (open_index_db) and reads every passage. The first row that
  // cannot be read, in scan order, fails the scan with the database error's text.
  static Result<PassageScan> run(const std::filesystem::path& app_dir,
                                 std::string_view project_id, std::span<const float> query,
                                 const std::vector<std::string>& terms);

  PassageScan(PassageScan&&) noexcept;
  PassageScan& operator=(PassageScan&&) noexcept;
  ~PassageScan();

  // One key per passage, in scan order.
  const std::vector<RankKey>& keys() const { return keys_; }
  // The texts of the passage at this scan position, invalid UTF-8 replaced.
  Result<PassageTexts> texts(std::size_t position);

 private:
  PassageScan() = default;
  std::vector<RankKey> keys_;
  std::vector<std::int64_t> ids_;
  // The connections whose read transactions hold the snapshot; the first reads the texts.
  std::vector<sql::Database> open_;
};

// The cores this process may run on (at least 1).
std::size_t usable_cores();

}  // namespace telva::index
