/*
 * Checks the helpers that prepare a user message before a turn: validating images, building the
 * stored record, turning images into model content parts and spotting the first user message. They
 * are called directly on values, with no model, store or network.
 */
#include "agent/turn.hpp"

#include <gtest/gtest.h>

namespace telva::agent {
namespace {

TEST(TurnChecks, ImagesAreAtMostFourDataImageUrls) {
  const std::string ok = "data:image/png;base64,iVBORw0KGgo=";
  struct Case {
    std::vector<std::string> images;
    std::optional<std::string> error;
  };
  // The count is checked before the form, so five malformed entries give the count message. The
  // form check is a case-sensitive match on the prefix `data:image/`: the bare prefix passes,
  // while `data:image` without the slash does not.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{ok, ok, ok, ok}, std::nullopt},
      {{"data:image/"}, std::nullopt},
      {{ok, ok, ok, ok, ok}, "4 images au plus par message."},
      {{"x", "y", "z", "w", "v"}, "4 images au plus par message."},
      {{ok, "data:image"}, "Image jointe invalide."},
      {{"DATA:IMAGE/png;base64,AAAA"}, "Image jointe invalide."},
      {{"data:text/plain,bonjour"}, "Image jointe invalide."},
      {{""}, "Image jointe invalide."},
  };
  for (const auto& c : cases) {
    auto checked = check_images(c.images);
    if (c.error) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.error);
    } else {
      EXPECT_TRUE(checked) << checked.error();
    }
  }
}

TEST(TurnChecks, TheUserRecordKeepsWorkflowKeysOnlyWithAWorkflowId) {
  using S = std::optional<std::string>;
  struct Case {
    S id, title, note;
    std::vector<std::string> images;
    Json expected;
  };
  const Json base = {{"role", "user"}, {"content", "  texte  "}};
  // Builds the whole expected record, so a key that should have been left out fails the comparison
  // too.
  auto with = [&](Json extra) {
    Json out = base;
    out.update(extra);
    return out;
  };
  // A missing or empty id drops title and note, but a single space counts as an id. The title is
  // dropped when empty, the note when blank; a note that is kept keeps its outer spaces.
  const std::vector<Case> cases = {
      {std::nullopt, "Titre", "Note", {}, base},
      {"", "Titre", "Note", {}, base},
      {"w1", "Titre", "Note", {},
       with({{"workflow_id", "w1"}, {"workflow_title", "Titre"}, {"workflow_note", "Note"}})},
      {" ", " ", " \n\t", {}, with({{"workflow_id", " "}, {"workflow_title", " "}})},
      {"w1", "", "  note  ", {}, with({{"workflow_id", "w1"}, {"workflow_note", "  note  "}})},
      {std::nullopt, std::nullopt, std::nullopt, {"data:image/png;base64,A"},
       with({{"images", {"data:image/png;base64,A"}}})},
  };
  for (const auto& c : cases) {
    SendRequest r{"  texte  ", c.id, c.title, c.note, c.images};
    EXPECT_EQ(user_record(r), c.expected);
  }
}

TEST(TurnChecks, ImagesBecomeContentPartsOfTheModelMessage) {
  const Json message = {{"role", "user"}, {"content", "Regarde"}};
  // Without images the content stays a plain string; with them it becomes an array, text first,
  // then the images in the order given.
  EXPECT_EQ(attach_images(message, {}), message);
  EXPECT_EQ(attach_images(message, {"data:image/png;base64,A", "data:image/jpeg;base64,B"}),
            (Json{{"role", "user"},
                  {"content",
                   {{{"type", "text"}, {"text", "Regarde"}},
                    {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,A"}}}},
                    {{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64,B"}}}}}}}));
  // Blank text is replaced by a fixed sentence, so the text part is not left blank.
  EXPECT_EQ(attach_images(Json{{"role", "user"}, {"content", " "}}, {"data:image/png;base64,A"})
                ["content"][0]["text"],
            "Voici l’image jointe.");
}

TEST(TurnChecks, FirstUserMessageLooksForAnObjectWithTheUserRole) {
  EXPECT_TRUE(is_first_user_message({}));
  // None of these count: other roles, a bare string "user", and a role that is an array holding
  // "user".
  EXPECT_TRUE(is_first_user_message({Json{{"role", "assistant"}}, Json{{"role", "error"}},
                                     Json("user"), Json{{"role", Json::array({"user"})}}}));
  EXPECT_FALSE(is_first_user_message({Json{{"role", "assistant"}}, Json{{"role", "user"}}}));
}

}  // namespace
}  // namespace telva::agent
