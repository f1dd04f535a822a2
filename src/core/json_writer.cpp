#include "core/json_writer.hpp"

namespace telva::json {
namespace {

template <class J>
void append_any(std::string& out, const J& value) {
  switch (value.type()) {
    case nlohmann::detail::value_t::string:
      append_string(out, value.template get_ref<const std::string&>());
      return;
    case nlohmann::detail::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        append_any(out, item);
      }
      out += ']';
      return;
    }
    case nlohmann::detail::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_string(out, it.key());
        out += ':';
        append_any(out, it.value());
      }
      out += '}';
      return;
    }
    default:
      out += dump(value);  // numbers, booleans, null: short
  }
}

}  // namespace

void append_value(std::string& out, const Json& value) { append_any(out, value); }
void append_value(std::string& out, const OJson& value) { append_any(out, value); }

}  // namespace telva::json
