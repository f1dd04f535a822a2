// The direct writer gives what the library's writer gives, for values of every kind.
#include "core/json_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace telva::json {
namespace {

TEST(AppendedValues, AreWhatDumpWrites) {
  // Split in two so that the `b` is not read as part of the hexadecimal escape.
  const std::string broken = "a\xff" "b\xc3";
  // The smallest 64-bit integer is written as a subtraction because its digits alone overflow
  // before the minus applies. NaN and the infinities have no JSON form, and the library writes
  // them as null.
  const std::vector<Json> values = {
      nullptr,
      true,
      false,
      0,
      -9223372036854775807LL - 1,
      std::numeric_limits<std::uint64_t>::max(),
      0.1,
      -0.0,
      1e300,
      12.0,
      std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::infinity(),
      "é € 😀 \" \\ \n\t\x01 </script>",
      broken,
      Json::array(),
      Json::object(),
      Json::array({1, "deux", nullptr, Json::array({Json::object()}), 2.5}),
      Json{{"zeta", 1}, {"alpha", Json{{"b", Json::array({true})}, {"a", "x"}}}, {"Beta", nullptr}},
      Json{{broken, broken}, {"clé\n", Json::array({broken})}},
  };
  for (const Json& v : values) {
    SCOPED_TRACE(dump(v));
    // Text already present must survive, so the writer has to append and not replace.
    std::string out = "déjà là,";
    append_value(out, v);
    EXPECT_EQ(out, "déjà là," + dump(v));
  }

  OJson ordered = OJson::object();  // declared order, kept
  ordered["zeta"] = 1;
  ordered["alpha"] = OJson::array({"é", broken, OJson{{"z", 1}, {"a", 2}}});
  std::string out;
  append_value(out, ordered);
  EXPECT_EQ(out, dump(ordered));
  // Checked apart from the comparison above, which would also hold if both writers sorted the
  // keys.
  EXPECT_TRUE(out.starts_with(R"({"zeta":1,"alpha":)")) << out;
}

}  // namespace
}  // namespace telva::json
