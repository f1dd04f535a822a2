// The wording of an error from Asio, Beast or the TLS layer, shared by the loopback server
// and the bridge.
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

namespace telva::files {

// A system error reads as the other input/output errors of the file tools; an end of stream
// reads "connexion interrompue (fin de flux inattendue)"; anything else, as the library words it.
std::string error_text(const boost::system::error_code& ec);

}  // namespace telva::files
