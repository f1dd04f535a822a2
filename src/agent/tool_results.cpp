#include "agent/tool_results.hpp"

#include "core/text.hpp"

namespace telva::agent {

std::string cap_tool_result(std::string text) {
  // A character takes at least one byte: a short enough text needs no count.
  if (text.size() <= kToolResultChars) return text;
  const std::size_t cut = text::byte_offset_of_char(text, kToolResultChars);
  if (cut >= text.size()) return text;
  const std::size_t dropped = text::char_count(std::string_view(text).substr(cut));
  text.resize(cut);
  text += "\n\n[Résultat tronqué pour le contexte du modèle : ";
  text += std::to_string(dropped);
  text += " caractères supplémentaires conservés uniquement dans l’audit.]";
  return text;
}

}  // namespace telva::agent
