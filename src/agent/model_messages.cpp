/*
 * Keeps a list of shared, constant messages whose token estimates are cached beside them. Adding a
 * message by value makes a new node, while sharing or appending copies only pointers, so an
 * estimate computed through one list serves the others.
 */
#include "agent/model_messages.hpp"

#include "agent/token_estimate.hpp"

namespace telva::agent {

ModelMessages::ModelMessages(std::vector<Json> messages) {
  nodes_.reserve(messages.size());
  for (auto& m : messages) push_back(std::move(m));
}

void ModelMessages::push_back(Json message) {
  nodes_.push_back(std::make_shared<const detail::MessageNode>(std::move(message)));
}

void ModelMessages::push_back_shared(const ModelMessages& from, std::size_t i) {
  nodes_.push_back(from.nodes_.at(i));
}

void ModelMessages::append(const ModelMessages& other) {
  nodes_.insert(nodes_.end(), other.nodes_.begin(), other.nodes_.end());
}

void ModelMessages::set(std::size_t i, Json message) {
  // A fresh node starts with an unknown estimate, so the count of the replaced message cannot be
  // reused by mistake.
  nodes_.at(i) = std::make_shared<const detail::MessageNode>(std::move(message));
}

std::uint64_t ModelMessages::estimate(std::size_t i) const {
  const auto& node = *nodes_.at(i);
  // Relaxed order is enough: the value does not change after construction, and the number
  // publishes no other data.
  std::uint64_t t = node.tokens.load(std::memory_order_relaxed);
  if (t == detail::MessageNode::kUnknown) {
    t = estimate_tokens(node.value);
    node.tokens.store(t, std::memory_order_relaxed);
  }
  return t;
}

std::uint64_t ModelMessages::total_estimate() const {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < nodes_.size(); ++i) total += estimate(i);
  return total;
}

std::vector<Json> ModelMessages::to_vector() const {
  std::vector<Json> out;
  out.reserve(nodes_.size());
  for (const auto& n : nodes_) out.push_back(n->value);
  return out;
}

Json ModelMessages::to_json() const {
  Json out = Json::array();
  for (const auto& n : nodes_) out.push_back(n->value);
  return out;
}

}  // namespace telva::agent
