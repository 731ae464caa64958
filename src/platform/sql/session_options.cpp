#include "platform/sql/session_options.hpp"

namespace platform::sql {
namespace {

unsigned SecondsRoundedUp(std::chrono::milliseconds duration) {
  return static_cast<unsigned>((duration.count() + 999) / 1000);
}

void SetSeconds(MYSQL* mysql, mysql_option option,
                const std::optional<std::chrono::milliseconds>& duration) {
  if (!duration) return;
  const unsigned seconds = SecondsRoundedUp(*duration);
  mysql_optionsv(mysql, option, &seconds);
}

void SetFile(MYSQL* mysql, mysql_option option, const std::string& path) {
  if (!path.empty()) mysql_optionsv(mysql, option, path.c_str());
}

// Connector/C 3.3: MYSQL_OPT_SSL_ENFORCE asks for TLS but falls back to plaintext when
// the server offers none; MYSQL_OPT_SSL_VERIFY_SERVER_CERT verifies the chain (against
// the CA file, else the system's store) and the host name, and refuses plaintext; a CA
// file alone already makes it verify the chain, so it is left out when nothing is to be
// verified.
void SetTls(MYSQL* mysql, TlsMode mode, const TlsFiles& tls) {
  if (mode == TlsMode::kOff) return;
  const my_bool on = 1;
  const my_bool verify = mode == TlsMode::kVerify ? 1 : 0;
  mysql_optionsv(mysql, MYSQL_OPT_SSL_ENFORCE, &on);
  mysql_optionsv(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  if (verify) SetFile(mysql, MYSQL_OPT_SSL_CA, tls.ca_file);
  SetFile(mysql, MYSQL_OPT_SSL_CERT, tls.cert_file);
  SetFile(mysql, MYSQL_OPT_SSL_KEY, tls.key_file);
  // With no phrase given, OpenSSL would ask for one on the terminal, at every connect, if
  // the key file were encrypted; an empty one makes loading such a key fail instead.
  if (!tls.key_file.empty()) mysql_optionsv(mysql, MARIADB_OPT_TLS_PASSPHRASE, "");
}

// The authentication methods a session answers. mysql_clear_password and dialog (PAM) hand
// the server the password itself, so they are left out unless the DSN allows cleartext
// passwords and requires TLS, which is set up before anything of the login leaves.
constexpr char kHashingMethods[] =
    "mysql_native_password,caching_sha2_password,sha256_password,client_ed25519,"
    "auth_gssapi_client";

void RestrictAuthentication(MYSQL* mysql, const Dsn& dsn) {
  std::string methods = kHashingMethods;
  if (dsn.allow_cleartext_passwords && TlsRequired(dsn)) {
    methods += ",mysql_clear_password,dialog";
  }
  mysql_optionsv(mysql, MARIADB_OPT_RESTRICTED_AUTH, methods.c_str());
}

}  // namespace

void ApplySessionOptions(MYSQL* mysql, const Dsn& dsn, const TlsFiles& tls) {
  const mysql_protocol_type protocol =
      dsn.protocol == "tcp" ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, dsn.charset.c_str());
  SetSeconds(mysql, MYSQL_OPT_CONNECT_TIMEOUT, dsn.connect_timeout);
  SetSeconds(mysql, MYSQL_OPT_READ_TIMEOUT, dsn.read_timeout);
  SetSeconds(mysql, MYSQL_OPT_WRITE_TIMEOUT, dsn.write_timeout);
  SetTls(mysql, dsn.tls, tls);
  RestrictAuthentication(mysql, dsn);
}

bool TlsRequired(const Dsn& dsn) {
  return dsn.tls == TlsMode::kVerify || dsn.tls == TlsMode::kSkipVerify;
}

absl::Status NoServerTlsError() {
  return absl::UnavailableError("TLS requested but server does not support TLS");
}

absl::Status CheckSessionTls(MYSQL* mysql, const Dsn& dsn) {
  if (TlsRequired(dsn) && mysql_get_ssl_cipher(mysql) == nullptr) return NoServerTlsError();
  return absl::OkStatus();
}

}  // namespace platform::sql
