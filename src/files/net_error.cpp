/*
 * Chooses the wording by category first, since only a value of the system category is an errno
 * that IoError::from_errno can turn into text.
 */
#include "files/net_error.hpp"

#include <boost/asio/error.hpp>

#include "files/fileops_io.hpp"

namespace telva::files {

std::string error_text(const boost::system::error_code& ec) {
  namespace asio = boost::asio;
  if (ec.category() == asio::error::get_system_category()) {
    return IoError::from_errno(ec.value()).text;
  }
  if (ec == asio::error::misc_errors::eof) return "connexion interrompue (fin de flux inattendue)";
  return ec.message();
}

}  // namespace telva::files
