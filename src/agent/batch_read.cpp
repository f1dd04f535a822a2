/*
 * Reads several files at the same time and joins them into one text, with a headed section for
 * each path in the order asked. read_files_batch checks the list, then starts one thread per path;
 * each posts its outcome to a Channel, and the calling thread collects them, reports progress as
 * they finish and files them by position. read_batch_file chooses the reader by extension, and a
 * BoundedOffice shared by the batch limits the office readings. A file that cannot be read becomes
 * an error section and does not stop the others.
 */
#include "agent/batch_read.hpp"

#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/file_tools.hpp"
#include "agent/html_text.hpp"
#include "core/text.hpp"
#include "files/fileops.hpp"

namespace telva::agent {
namespace {

// Compared exactly with what file_extension returns, so entries are in lower case and without the
// dot.
constexpr std::array<std::string_view, 7> kTextExtensions = {"txt", "csv", "tsv", "xml",
                                                             "rst", "md",  "json"};
constexpr std::array<std::string_view, 7> kOfficeExtensions = {"xlsx", "xlsm", "xls", "docx",
                                                               "doc",  "pptx", "ppt"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view ext) {
  for (auto n : names) {
    if (n == ext) return true;
  }
  return false;
}

ToolOutcome read_as_text(const AgentContext& context, std::string_view path) {
  if (!context.folder) return ToolOutcome::error(std::string(files::kNoFolderOfficeText));
  auto resolved = files::resolve_in_folder(*context.folder, path);
  if (!resolved) return ToolOutcome::error(files::path_error_text(resolved.error()));
  auto content = files::read_text_at(*context.folder, *resolved);
  if (!content) return ToolOutcome::error("lecture impossible : " + content.error().text);
  return ToolOutcome::success(std::move(*content));
}

ToolOutcome read_as_office(const AgentContext& context, std::string_view token,
                           std::string_view path, const OfficeWorker& office) {
  // Without an office client the reading ends here, before the worker is called.
  auto client = require_office_client(context);
  if (!client) return ToolOutcome::error(client.error());
  auto text = office.read(*client, Json{{"path", path}}, context.base_url, token);
  if (!text) return ToolOutcome::error(text.error());
  return ToolOutcome::success(std::move(*text));
}

// Lets at most `limit` office readings of one batch run at the same time; the others wait
// their turn. Each reading starts a worker process.
class BoundedOffice final : public OfficeWorker {
 public:
  // A limit of 0 becomes 1; with no free place at all, every reading would wait for ever.
  BoundedOffice(const OfficeWorker& inner, std::size_t limit)
      : inner_(inner), free_(limit == 0 ? 1 : limit) {}

  Result<std::string> read(const OfficeClient& client, const Json& arguments,
                           std::string_view base_url, std::string_view token) const override {
    // Held until the inner call has returned; the destructor gives the place back even when that
    // call throws.
    Slot slot(*this);
    return inner_.read(client, arguments, base_url, token);
  }
  Result<std::string> write(const OfficeClient& client, const Json& arguments) const override {
    Slot slot(*this);
    return inner_.write(client, arguments);
  }

 private:
  struct Slot {
    explicit Slot(const BoundedOffice& owner) : o(owner) {
      std::unique_lock lock(o.mu_);
      // The condition is tested under the lock and again after each wake-up, so two readings
      // cannot take the same place.
      o.cv_.wait(lock, [&] { return o.free_ > 0; });
      --o.free_;
    }
    ~Slot() {
      {
        std::lock_guard lock(o.mu_);
        ++o.free_;
      }
      // One place was freed, so one waiting reading is enough to wake.
      o.cv_.notify_one();
    }
    const BoundedOffice& o;
  };

  const OfficeWorker& inner_;
  // These are mutable because the interface's read and write are const, yet taking a place changes
  // the count.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::size_t free_;
};

struct BatchMessage {
  std::size_t position = 0;
  ToolOutcome outcome;
};

// The channel from the reading threads to the collecting thread. It knows how many senders
// are still at work, so the collector stops waiting once every one of them is gone.
class Channel {
 public:
  // The number must match the later calls of sender_done: with fewer calls, receive would wait for
  // ever on an empty queue.
  explicit Channel(std::size_t senders) : live_(senders) {}

  void send(BatchMessage message) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(message));
    }
    cv_.notify_one();
  }
  void sender_done() {
    {
      std::lock_guard lock(mu_);
      --live_;
    }
    // The last sender must wake the collector even without a message, or it would not notice that
    // live_ has reached 0.
    cv_.notify_one();
  }
  // The next message, or none once the queue is empty and no sender is left.
  std::optional<BatchMessage> receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || live_ == 0; });
    // Messages still queued are handed out first, even after the last sender has gone.
    if (queue_.empty()) return std::nullopt;
    BatchMessage m = std::move(queue_.front());
    queue_.pop_front();
    return m;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<BatchMessage> queue_;
  std::size_t live_;
};

struct SenderGuard {
  Channel& channel;
  // Runs however the job ends, so a job that throws while sending is still counted as gone.
  ~SenderGuard() { channel.sender_done(); }
};

// The reading of one file, whatever happens in it.
ToolOutcome read_guarded(const AgentContext& context, std::string_view token,
                         std::string_view path, const OfficeWorker& office) {
  // An exception that left a reading thread would end the process, so each one becomes an error
  // outcome for its file alone.
  try {
    return read_batch_file(context, token, path, office);
  } catch (const std::exception& e) {
    return ToolOutcome::error("lecture impossible : " + std::string(e.what()));
  } catch (...) {
    return ToolOutcome::error("lecture impossible : erreur inattendue");
  }
}

}  // namespace

ToolOutcome read_batch_file(const AgentContext& context, std::string_view token,
                            std::string_view path, const OfficeWorker& office) {
  // A path without an extension gives "", which matches no list and takes the last branch.
  const std::string ext = file_extension(path).value_or("");
  ToolOutcome outcome;
  if (ext == "html" || ext == "htm") {
    outcome = read_html_text(context, path);
  } else if (one_of(kTextExtensions, ext)) {
    outcome = read_as_text(context, path);
  } else if (one_of(kOfficeExtensions, ext)) {
    outcome = read_as_office(context, token, path, office);
  } else {
    // An unknown kind, such as notes.log, is tried as an office document first. If that fails, the
    // text reading decides the outcome and its error replaces the first one.
    outcome = read_as_office(context, token, path, office);
    if (outcome.is_error) outcome = read_as_text(context, path);
  }
  // The byte size is a cheap first test, as a text never has more characters than bytes. The limit
  // itself is in characters: a text of exactly kBatchExtractChars two-byte letters passes this
  // test but is left whole by the next one. The cut falls between characters.
  if (!outcome.is_error && outcome.text.size() > kBatchExtractChars) {
    const std::size_t cut = text::byte_offset_of_char(outcome.text, kBatchExtractChars);
    if (cut < outcome.text.size()) {
      outcome.text.resize(cut);
      outcome.text += kBatchCutNote;
    }
  }
  return outcome;
}

ToolOutcome read_files_batch(const AgentContext& context, std::string_view token,
                             const Json& arguments, const ProgressEmitter& progress,
                             const BatchReadServices& services) {
  const Json* paths = nullptr;
  if (arguments.is_object()) {
    auto it = arguments.find("paths");
    if (it != arguments.end() && it->is_array()) paths = &*it;
  }
  if (!paths) return ToolOutcome::error("paths doit être un tableau");
  if (paths->empty()) return ToolOutcome::error("paths ne peut pas être vide");
  // This also bounds the threads, since each path gets one.
  if (paths->size() > kBatchMaxFiles) {
    return ToolOutcome::error("maximum de " + std::to_string(kBatchMaxFiles) +
                              " fichiers par lot");
  }
  std::vector<std::string> requested;
  requested.reserve(paths->size());
  for (const Json& p : *paths) {
    // One entry of another type refuses the whole batch before any file is read.
    if (!p.is_string()) return ToolOutcome::error("chaque chemin doit être une chaîne");
    requested.push_back(p.get<std::string>());
  }

  const std::size_t count = requested.size();
  const BoundedOffice office(services.office, services.office_at_once);
  Channel channel(count);
  std::vector<std::optional<std::string>> slots(count);
  {
    // The jobs use channel, office and requested by reference, so these are declared outside the
    // block and outlive the threads.
    std::vector<std::jthread> readers;  // joined when the block ends
    readers.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
      // The index is captured by value because the loop goes on changing it while the jobs run.
      auto job = [&, k] {
        // Created before the send, so the sender is counted as gone only after its message is in
        // the queue.
        const SenderGuard done{channel};
        channel.send({k, read_guarded(context, token, requested[k], office)});
      };
      try {
        // Passes a copy of job, which leaves the original callable below when no thread can be
        // started.
        readers.emplace_back(job);
      } catch (const std::system_error&) {
        job();  // no thread to be had: this file is read here
      }
    }

    for (std::size_t received = 0; received < count; ++received) {
      std::optional<BatchMessage> message = channel.receive();
      // Happens when a sender ended without posting; its slot stays empty and gets the text for an
      // interrupted reading further down.
      if (!message) break;
      BatchMessage& m = *message;
      const std::string& path = requested[m.position];
      // Called from the collecting thread only, so the progress function needs no locking for this
      // batch. The number is the place in the request, so "3/5" can come before "1/5".
      if (progress) {
        progress("tool", "Lecture " + std::to_string(m.position + 1) + "/" +
                             std::to_string(count) + " terminée : " + path);
      }
      slots[m.position] = "===== " + path + " =====\n" +
                          (m.outcome.is_error ? "[ERREUR] " : "") + m.outcome.text;
    }
  }

  std::string out;
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) out += "\n\n";
    // A reader that ended without a message still has its section.
    out += slots[k].value_or("===== " + requested[k] + " =====\n[ERREUR] lecture interrompue");
  }
  // A success even when every file failed; the errors are visible in their sections, marked
  // "[ERREUR]".
  return ToolOutcome::success(std::move(out));
}

}  // namespace telva::agent
