// The message list of one assistant turn, in chat-completion form, with each message's token
// estimate computed once and kept with it. Copies share the messages, so a trimmed copy for
// one model call costs a pointer per message, and a message appended by the loop is
// estimated once however many calls follow.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include "core/json.hpp"

namespace telva::agent {

namespace detail {
// One shared message. The estimate is filled on first use; two threads that race to fill it
// store the same number.
struct MessageNode {
  explicit MessageNode(Json v) : value(std::move(v)) {}
  Json value;
  static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};
  mutable std::atomic<std::uint64_t> tokens{kUnknown};
};
using NodeList = std::vector<std::shared_ptr<const MessageNode>>;
}  // namespace detail

class ModelMessages {
 public:
  ModelMessages() = default;
  explicit ModelMessages(std::vector<Json> messages);

  void push_back(Json message);
  // Appends message `i` of `from`, sharing it together with its estimate.
  void push_back_shared(const ModelMessages& from, std::size_t i);
  void append(const ModelMessages& other);
  // Replaces message `i` in this list only; other lists that share it keep theirs.
  void set(std::size_t i, Json message);
  void reserve(std::size_t n) { nodes_.reserve(n); }

  std::size_t size() const { return nodes_.size(); }
  bool empty() const { return nodes_.empty(); }
  const Json& operator[](std::size_t i) const { return nodes_[i]->value; }
  const Json& back() const { return nodes_.back()->value; }

  // estimate_tokens of message `i`, computed on first use.
  std::uint64_t estimate(std::size_t i) const;
  std::uint64_t total_estimate() const;

  std::vector<Json> to_vector() const;
  Json to_json() const;  // a JSON array of the messages

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Json;
    using difference_type = std::ptrdiff_t;
    using pointer = const Json*;
    using reference = const Json&;
    const_iterator() = default;
    reference operator*() const { return (*it_)->value; }
    pointer operator->() const { return &(*it_)->value; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++it_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return it_ == o.it_; }

   private:
    friend class ModelMessages;
    explicit const_iterator(detail::NodeList::const_iterator it) : it_(it) {}
    detail::NodeList::const_iterator it_;
  };
  const_iterator begin() const { return const_iterator(nodes_.begin()); }
  const_iterator end() const { return const_iterator(nodes_.end()); }

 private:
  detail::NodeList nodes_;
};

}  // namespace telva::agent
