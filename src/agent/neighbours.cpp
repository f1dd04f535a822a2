// Stand-ins for the services that the assistant uses but that are not part of this build yet.
#include "agent/document_index.hpp"
#include "agent/office_access.hpp"

namespace telva::agent {
namespace {

class UnavailableOffice final : public OfficeWorker {
 public:
  Result<std::string> read(const OfficeClient&, const Json&, std::string_view,
                           std::string_view) const override {
    return fail(std::string(kNotAvailableYet));
  }
  Result<std::string> write(const OfficeClient&, const Json&) const override {
    return fail(std::string(kNotAvailableYet));
  }
};

}  // namespace

const OfficeWorker& unavailable_office_worker() {
  static const UnavailableOffice office;
  return office;
}

}  // namespace telva::agent
