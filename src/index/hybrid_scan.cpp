#include "index/hybrid_scan.hpp"

#include <sched.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

#include "core/text.hpp"
#include "index/rag.hpp"

namespace telva::index {
namespace {

// The passages of a range of ids, in scan order. The columns keep the order of the search's
// statement over the whole table, so that a row that cannot be read is described the same way.
constexpr std::string_view kRangePassages =
    "SELECT file_path, label, text, embedding, id FROM chunks WHERE id BETWEEN ?1 AND ?2 "
    "ORDER BY id";
constexpr std::string_view kPassageTexts = "SELECT file_path, label, text FROM chunks WHERE id = ?1";
// Two subqueries, so that each bound is one step down the table's tree (MIN and MAX side by
// side in one select read every row).
constexpr std::string_view kIdBounds =
    "SELECT (SELECT MIN(id) FROM chunks), (SELECT MAX(id) FROM chunks)";

// Below this many rows per connection, one more connection costs more than it saves.
constexpr std::int64_t kRowsPerReader = 4096;
constexpr std::size_t kMaxReaders = 8;

struct RangeScan {
  std::vector<RankKey> keys;
  std::vector<std::int64_t> ids;
  std::optional<std::string> error;
};

// Reads the passages whose ids lie in [first, last] and scores them.
void scan_range(sql::Database& db, std::int64_t first, std::int64_t last,
                std::span<const float> query, const std::vector<std::string>& terms,
                RangeScan& out) {
  auto st = db.prepare(kRangePassages);
  if (!st) {
    out.error = st.error();
    return;
  }
  if (auto b = st->bind_all({first, last}); !b) {
    out.error = b.error();
    return;
  }
  KeywordMatcher matcher(terms);
  // Stored vectors of the query's length wait in groups of eight for their cosines; the others
  // keep a cosine of 0.
  CosineBatcher cosines(query);
  const auto take = [&](std::span<const CosineBatcher::Cosine> done) {
    for (const auto& c : done) out.keys[c.slot].cosine = c.value;
  };
  for (;;) {
    auto row = st->step();
    if (!row) {
      out.error = row.error();
      return;
    }
    if (!*row) break;
    for (int col = 0; col < 3; ++col) {
      if (auto ok = expect_column(*st, col, sql::ColumnType::text); !ok) {
        out.error = ok.error();
        return;
      }
    }
    if (auto ok = expect_column(*st, 3, sql::ColumnType::blob); !ok) {
      out.error = ok.error();
      return;
    }
    const KeywordMatch m = matcher.match(st->column_text_view(2));
    out.keys.push_back({.cosine = 0, .found = m.found, .hits = m.hits});
    out.ids.push_back(st->column_int(4));
    if (cosines.add(out.keys.size() - 1, st->column_blob_view(3)) && cosines.full()) {
      take(cosines.flush());
    }
  }
  take(cosines.flush());
}

// Opens one more connection to the index and begins a read transaction in it.
Result<sql::Database> open_reader(const std::string& path) {
  auto db = sql::Database::open(path, kIndexBusyTimeoutMs, sql::Database::Callers::one_at_a_time);
  if (!db) return fail(db.error());
  if (auto begun = db->exec("BEGIN"); !begun) return fail(begun.error());
  return db;
}

// The smallest and largest ids, read in the connection's transaction (which takes its
// snapshot); none for an empty index.
Result<std::optional<std::pair<std::int64_t, std::int64_t>>> id_bounds(sql::Database& db) {
  auto st = db.prepare(kIdBounds);
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row || st->is_null(0) || st->is_null(1)) return std::nullopt;
  return std::pair{st->column_int(0), st->column_int(1)};
}

}  // namespace

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

PassageScan::PassageScan(PassageScan&&) noexcept = default;
PassageScan& PassageScan::operator=(PassageScan&&) noexcept = default;
PassageScan::~PassageScan() = default;

Result<PassageScan> PassageScan::run(const std::filesystem::path& app_dir,
                                     std::string_view project_id, std::span<const float> query,
                                     const std::vector<std::string>& terms) {
  auto main = open_index_db(app_dir, project_id);
  if (!main) return fail(main.error());
  PassageScan scan;

  // The whole index through one connection, in one read transaction.
  const auto scan_whole = [&](sql::Database db) -> Result<PassageScan> {
    RangeScan all;
    scan_range(db, std::numeric_limits<std::int64_t>::min(),
               std::numeric_limits<std::int64_t>::max(), query, terms, all);
    if (all.error) return fail(std::move(*all.error));
    scan.keys_ = std::move(all.keys);
    scan.ids_ = std::move(all.ids);
    scan.open_.clear();
    scan.open_.push_back(std::move(db));
    return std::move(scan);
  };
  const auto on_main = [&]() -> Result<PassageScan> {
    if (auto begun = main->exec("BEGIN"); !begun) return fail(begun.error());
    return scan_whole(std::move(*main));
  };

  const std::size_t cores = std::min(usable_cores(), kMaxReaders);
  if (cores < 2) return on_main();

  // Several connections: the snapshot of each is taken between two readings of the main
  // connection's data version; equal readings mean no commit came in between, so that every
  // connection sees the same index.
  const std::string path = index_path(app_dir, project_id).string();
  auto before = main->data_version();
  if (!before) return on_main();
  auto first = open_reader(path);
  if (!first) return on_main();
  auto bounds = id_bounds(*first);
  if (!bounds) return on_main();
  if (!*bounds) return scan_whole(std::move(*first));  // no passage
  const auto [low, high] = **bounds;
  const auto span = static_cast<unsigned __int128>(static_cast<__int128>(high) - low) + 1;
  const std::size_t readers = static_cast<std::size_t>(
      std::clamp<unsigned __int128>(span / kRowsPerReader, 1, cores));
  if (readers < 2) return scan_whole(std::move(*first));

  scan.open_.push_back(std::move(*first));
  for (std::size_t r = 1; r < readers; ++r) {
    auto reader = open_reader(path);
    if (!reader || !id_bounds(*reader)) {
      scan.open_.clear();
      return on_main();
    }
    scan.open_.push_back(std::move(*reader));
  }
  auto after = main->data_version();
  if (!after || *after != *before) {
    scan.open_.clear();
    return on_main();
  }

  // Equal ranges of ids, in order.
  std::vector<RangeScan> parts(readers);
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  const unsigned __int128 step = span / readers;
  for (std::size_t r = 0; r < readers; ++r) {
    const auto from = static_cast<std::int64_t>(static_cast<__int128>(low) + static_cast<__int128>(step * r));
    const auto to = r + 1 == readers
                        ? high
                        : static_cast<std::int64_t>(static_cast<__int128>(low) +
                                                    static_cast<__int128>(step * (r + 1)) - 1);
    ranges.emplace_back(from, to);
  }
  std::vector<std::thread> threads;
  std::vector<std::size_t> here;  // ranges scanned on this thread
  for (std::size_t r = 1; r < readers; ++r) {
    try {
      threads.emplace_back([&, r] {
        scan_range(scan.open_[r], ranges[r].first, ranges[r].second, query, terms,
                   parts[r]);
      });
    } catch (const std::system_error&) {
      here.push_back(r);
    }
  }
  scan_range(scan.open_[0], ranges[0].first, ranges[0].second, query, terms, parts[0]);
  for (std::size_t r : here) {
    scan_range(scan.open_[r], ranges[r].first, ranges[r].second, query, terms,
               parts[r]);
  }
  for (auto& t : threads) t.join();

  std::size_t total = 0;
  for (const RangeScan& part : parts) {
    if (part.error) return fail(*part.error);  // the first in scan order
    total += part.keys.size();
  }
  scan.keys_.reserve(total);
  scan.ids_.reserve(total);
  for (RangeScan& part : parts) {
    scan.keys_.insert(scan.keys_.end(), part.keys.begin(), part.keys.end());
    scan.ids_.insert(scan.ids_.end(), part.ids.begin(), part.ids.end());
  }
  scan.open_.resize(1);  // the first connection keeps the snapshot for the texts
  return scan;
}

Result<PassageTexts> PassageScan::texts(std::size_t position) {
  if (open_.empty() || position >= ids_.size()) return fail("passage introuvable");
  auto st = open_.front().cached(kPassageTexts);
  if (!st) return fail(st.error());
  if (auto b = (*st)->bind(1, ids_[position]); !b) return fail(b.error());
  auto row = (*st)->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("passage introuvable");
  PassageTexts out{text::from_utf8_lossy((*st)->column_text_view(0)),
                   text::from_utf8_lossy((*st)->column_text_view(1)),
                   text::from_utf8_lossy((*st)->column_text_view(2))};
  (void)(*st)->reset();
  return out;
}

}  // namespace telva::index
