// Source markers. Tools put the placeholder "[S?] " at the start of a line that names a
// citable passage (a file, a part of a document, a search passage, a web page); after each
// successful tool call the loop numbers the placeholders from the turn's counter, so that
// answers can cite "[S8]" and the page can list the sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/model_messages.hpp"

namespace telva::agent {

inline constexpr std::string_view kSourcePlaceholder = "[S?] ";

// The highest n of the markers "[S{digits}]" in the text (occurrences may overlap: "[S[S3]"
// gives 3); numbers beyond 32 bits are ignored; 0 when there is none.
std::uint32_t max_source_marker(std::string_view text);

// The label of a heading line of a read document: "page {digits}", "feuille {name}" or
// "diapositive {digits}"; none for any other line.
std::optional<std::string> section_label(std::string_view line);

// Inserts source lines into a file's text: one per heading ("[S?] {path} · {label}"), one for
// text before the first heading ("[S?] {path} · suite"), or one for the whole text when it has
// no heading ("[S?] {path}").
std::string mark_section_parts(std::string_view path, std::string_view text);

// Marks each file section of a multi-file result; a section starts at a line
// "{prefix}{path}{suffix}" and a section that reports an error is left alone. A text without
// any header line comes back unchanged.
std::string mark_sections(std::string_view text, std::string_view prefix, std::string_view suffix);

// The number of a turn's first source: one more than the highest marker in the text content
// of the messages the turn starts with (system, workflow, history and the new question).
std::uint32_t first_source_number(const ModelMessages& messages);

// Replaces the placeholder at the start of each line by "[S{next_source}] " and advances the
// counter (it stops at its largest value instead of wrapping round).
std::string number_source_lines(std::string_view text, std::uint32_t& next_source);

}  // namespace telva::agent
