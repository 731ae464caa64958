#pragma once

#include <string>

namespace platform::sql {

// The client's side of TLS to the database, as files; an empty name is not used.
struct TlsFiles {
  std::string ca_file;    // verifies the server instead of the system's CA store
  std::string cert_file;  // the client certificate, presented with key_file
  std::string key_file;
};

}  // namespace platform::sql
