// What every tool result goes through before the model sees it, and the text that tells the
// model to stop calling tools.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace telva::agent {

inline constexpr std::size_t kToolResultChars = 50000;

// What the stored result of a failed tool call starts with, before the tool's error text.
inline constexpr std::string_view kToolErrorPrefix = "Erreur : ";

// The text for the model: whole when it has at most 50,000 characters, otherwise its first
// 50,000 characters and a note with the number of characters left out (the stored message
// keeps the whole text).
std::string cap_tool_result(std::string text);

// Sent instead of a tool's result once too many calls were refused, and appended as a user
// message when the loop forces a final answer.
inline constexpr std::string_view kFinalAnswerNudge =
    "Plusieurs de tes appels d'outils ont été refusés dans cette réponse (appels répétés ou "
    "limites atteintes) : tu as atteint la limite d'actions pour cette question. N'appelle plus "
    "aucun outil : réponds maintenant à ma question avec les informations déjà réunies, en "
    "citant tes sources et en précisant ce qui reste incertain ou n'a pas pu être vérifié.";

}  // namespace telva::agent
