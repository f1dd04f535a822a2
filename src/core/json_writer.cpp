#include "core/json_writer.hpp"

namespace telva::json {
namespace {

// Writes one value into `out`; numbers, booleans and null go through one library writer kept
// for the whole value (making one per number costs more than writing it: a reply of
// embeddings holds tens of thousands of them).
template <class J>
class Writer {
 public:
  explicit Writer(std::string& out)
      : out_(out),
        scalars_(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                 J::error_handler_t::replace) {}

  void write(const J& value) {
    switch (value.type()) {
      case nlohmann::detail::value_t::string:
        append_string(out_, value.template get_ref<const std::string&>());
        return;
      case nlohmann::detail::value_t::array: {
        out_ += '[';
        bool first = true;
        for (const auto& item : value) {
          if (!first) out_ += ',';
          first = false;
          write(item);
        }
        out_ += ']';
        return;
      }
      case nlohmann::detail::value_t::object: {
        out_ += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
          if (!first) out_ += ',';
          first = false;
          append_string(out_, it.key());
          out_ += ':';
          write(it.value());
        }
        out_ += '}';
        return;
      }
      default:
        scalars_.dump(value, false, false, 0);
    }
  }

 private:
  std::string& out_;
  nlohmann::detail::serializer<J> scalars_;
};

}  // namespace

void append_value(std::string& out, const Json& value) { Writer<Json>(out).write(value); }
void append_value(std::string& out, const OJson& value) { Writer<OJson>(out).write(value); }

}  // namespace telva::json
