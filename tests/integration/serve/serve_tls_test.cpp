// `tavrin serve` with TLS and mutual TLS on its gRPC port, the faults of its TLS settings
// at start, and data source names read from credential files.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "service_def/usercourse/usercourse.grpc.pb.h"
#include "support/serve_process/serve_process.hpp"
#include "support/testdb/testdb.hpp"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace reflection = grpc::reflection::v1alpha;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A channel with TLS trusting `ca`, presenting `cert` and `key` when given.
std::shared_ptr<grpc::ChannelCredentials> Tls(const std::string& ca, const std::string& cert = "",
                                              const std::string& key = "") {
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = ReadText(ca);
  if (!cert.empty()) {
    options.pem_cert_chain = ReadText(cert);
    options.pem_private_key = ReadText(key);
  }
  return grpc::SslCredentials(options);
}

// One call that reads the slave database: its status (UNAVAILABLE when the handshake fails).
grpc::Status Call(const std::string& address,
                  const std::shared_ptr<grpc::ChannelCredentials>& credentials) {
  auto stub = usercourse::UserCourseService::NewStub(grpc::CreateChannel(address, credentials));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 5s);
  usercourse::GetUserCourseBySsoIdRequest request;
  request.set_sso_id(999);
  usercourse::GetUserCourseBySsoIdResponse response;
  return stub->GetUserCourseBySsoId(&context, request, &response);
}

// The services reflection names over `credentials`, or the failure.
std::string ListedServices(const std::string& address,
                           const std::shared_ptr<grpc::ChannelCredentials>& credentials) {
  auto stub = reflection::ServerReflection::NewStub(grpc::CreateChannel(address, credentials));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 5s);
  auto stream = stub->ServerReflectionInfo(&context);
  reflection::ServerReflectionRequest request;
  request.set_list_services("");
  stream->Write(request);
  stream->WritesDone();
  reflection::ServerReflectionResponse response;
  std::string names;
  while (stream->Read(&response)) {
    for (const auto& service : response.list_services_response().service()) {
      names += service.name() + " ";
    }
  }
  const grpc::Status status = stream->Finish();
  return status.ok() ? names : "failed: " + status.error_message();
}

class ServeTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/serve_tls_test.XXXXXX";
    certs_ = ::mkdtemp(pattern);
    const std::string command = std::string(TAVRIN_MAKE_CERTS) + " " + certs_ + " >/dev/null 2>&1";
    made_ = std::system(command.c_str()) == 0;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(certs_); }

  void SetUp() override {
    db_ = testdb::TestDb::FromEnv();
    if (!db_) GTEST_SKIP() << "TAVRIN_TEST_DB_* not set";
    ASSERT_TRUE(made_) << "make_certs.sh failed";
    address_ = "127.0.0.1:" + std::to_string(FreePort());
  }
  void TearDown() override { ::unsetenv("CREDENTIALS_DIRECTORY"); }

  static std::string Cert(const std::string& name) { return certs_ + "/" + name; }
  // The lines under services.tavrinService.tls for a certificate and key of the folder.
  static std::string grpcTls(const std::string& cert, const std::string& key) {
    return "      certFile: " + Cert(cert) + "\n      keyFile: " + Cert(key) + "\n";
  }

  // The serve configuration with `tls` (lines under services.tavrinService.tls) and the
  // test database's data sources.
  std::string Config(const std::string& tls) const {
    std::string config = ServeConfig(address_, db_->MasterDsn(), db_->SlaveDsn());
    if (tls.empty()) return config;
    const std::string after = "address: \"" + address_ + "\"\n";
    return config.insert(config.find(after) + after.size(), "    tls:\n" + tls);
  }

  // Serve with `config`, up once a client with `credentials` is connected.
  std::unique_ptr<ServeProcess> Start(
      const std::string& config,
      const std::shared_ptr<grpc::ChannelCredentials>& credentials = nullptr) {
    auto process =
        std::make_unique<ServeProcess>(config, std::vector<std::string>{"serve", "-c", "{config}"});
    if (WaitForServing(address_, *process, 20s, {}, credentials) == nullptr) {
      ADD_FAILURE() << "serve did not come up; stderr:\n" << process->Stderr();
    }
    return process;
  }

  static inline std::string certs_;
  static inline bool made_ = false;
  std::optional<testdb::TestDb> db_;
  std::string address_;
};

TEST_F(ServeTlsTest, TlsOnlyWhenCertificateAndKeyAreGiven) {
  auto serve = Start(Config("      certFile: " + Cert("server.pem") +
                            "\n      keyFile: " + Cert("server.key") + "\n"),
                     Tls(Cert("ca.pem")));
  EXPECT_TRUE(Call(address_, Tls(Cert("ca.pem"))).ok());
  EXPECT_THAT(ListedServices(address_, Tls(Cert("ca.pem"))),
              HasSubstr("usercourse.UserCourseService"));
  // Without mutual TLS a client certificate is not needed, and not refused.
  EXPECT_TRUE(Call(address_, Tls(Cert("ca.pem"), Cert("client.pem"), Cert("client.key"))).ok());
  EXPECT_EQ(Call(address_, grpc::InsecureChannelCredentials()).error_code(),
            grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(Call(address_, Tls(Cert("other-ca.pem"))).error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(ServeTlsTest, MutualTlsWantsACertificateFromTheClientCa) {
  auto serve = Start(Config("      certFile: " + Cert("server.pem") + "\n      keyFile: " +
                            Cert("server.key") + "\n      clientCAFile: " + Cert("ca.pem") + "\n"),
                     Tls(Cert("ca.pem"), Cert("client.pem"), Cert("client.key")));
  const auto trusted = Tls(Cert("ca.pem"), Cert("client.pem"), Cert("client.key"));
  EXPECT_TRUE(Call(address_, trusted).ok());
  EXPECT_THAT(ListedServices(address_, trusted), HasSubstr("usercourse.UserCourseService"));
  struct Refused {
    const char* name;
    std::shared_ptr<grpc::ChannelCredentials> credentials;
  };
  for (const Refused& refused : {
           Refused{"no certificate", Tls(Cert("ca.pem"))},
           Refused{"another CA's certificate",
                   Tls(Cert("ca.pem"), Cert("other-client.pem"), Cert("other-client.key"))},
           Refused{"plaintext", grpc::InsecureChannelCredentials()},
       }) {
    EXPECT_EQ(Call(address_, refused.credentials).error_code(), grpc::StatusCode::UNAVAILABLE)
        << refused.name;
  }
}

TEST_F(ServeTlsTest, FaultsStopTheStartNamingTheKey) {
  const std::string missing = certs_ + "/missing.pem";
  const std::string empty = certs_ + "/empty-dsn";
  std::ofstream(empty) << "\r\n";
  struct Fault {
    std::string config;
    std::string line;
  };
  for (const Fault& fault : {
           Fault{Config("      certFile: " + Cert("server.pem") + "\n"),
                 "services.tavrinService.tls.certFile and services.tavrinService.tls.keyFile "
                 "go together"},
           Fault{Config("      certFile: " + missing + "\n      keyFile: " + Cert("server.key") +
                        "\n"),
                 "services.tavrinService.tls.certFile: open " + missing +
                     ": no such file or directory"},
           Fault{Config("      certFile: " + Cert("server.pem") +
                        "\n      keyFile: " + Cert("client.key") + "\n"),
                 "services.tavrinService.tls.keyFile: the key in " + Cert("client.key") +
                     " does not match the certificate of services.tavrinService.tls.certFile"},
           Fault{Config("      certFile: " + Cert("server.pem") +
                        "\n      keyFile: " + Cert("server.pem") + "\n"),
                 "services.tavrinService.tls.keyFile: no unencrypted PEM private key in " +
                     Cert("server.pem")},
           Fault{Config("      certFile: " + Cert("server.pem") + "\n      keyFile: " +
                        Cert("server.key") + "\n      clientCAFile: " + missing + "\n"),
                 "services.tavrinService.tls.clientCAFile: open " + missing +
                     ": no such file or directory"},
           Fault{ServeConfig(address_, db_->MasterDsn() + "?tls=yes", db_->SlaveDsn()),
                 "invalid DSN: bad value for tls: yes"},
           Fault{"mysqlDb:\n  master:\n    dsnFile: " + missing + "\n",
                 "load file fail mysqlDb.master.dsnFile: open " + missing +
                     ": no such file or directory"},
           Fault{"mysqlDb:\n  master:\n    dsnFile: " + empty + "\n",
                 "load file fail mysqlDb.master.dsnFile: " + empty + " is empty"},
           Fault{Config(grpcTls("expired.pem", "server.key")),
                 "services.tavrinService.tls.certFile: the certificate in " + Cert("expired.pem") +
                     " has expired (valid from 2020-01-01 00:00:00 UTC to 2021-01-01 00:00:00 UTC)"},
           Fault{Config(grpcTls("future.pem", "server.key")),
                 "services.tavrinService.tls.certFile: the certificate in " + Cert("future.pem") +
                     " is not valid yet (valid from 2099-01-01 00:00:00 UTC to 2100-01-01 "
                     "00:00:00 UTC)"},
           Fault{Config(grpcTls("server.pem", "server-encrypted.key")),
                 "services.tavrinService.tls.keyFile: the key in " + Cert("server-encrypted.key") +
                     " is encrypted; give it without a pass phrase"},
           Fault{Config("") + "  tls:\n    caFile: " + missing + "\n",
                 "mysqlDb.tls.caFile: open " + missing + ": no such file or directory"},
           Fault{Config("") + "  tls:\n    certFile: " + missing + "\n    keyFile: " +
                     Cert("client.key") + "\n",
                 "mysqlDb.tls.certFile: open " + missing + ": no such file or directory"},
           Fault{Config("") + "  tls:\n    certFile: " + Cert("client.pem") + "\n    keyFile: " +
                     Cert("client-encrypted.key") + "\n",
                 "mysqlDb.tls.keyFile: the key in " + Cert("client-encrypted.key") +
                     " is encrypted; give it without a pass phrase"},
           Fault{Config("") + "  tls:\n    certFile: " + Cert("client.pem") + "\n    keyFile: " +
                     Cert("server.key") + "\n",
                 "mysqlDb.tls.keyFile: the key in " + Cert("server.key") +
                     " does not match the certificate of mysqlDb.tls.certFile"},
       }) {
    ServeProcess serve(fault.config, {"serve", "-c", "{config}"});
    EXPECT_EQ(serve.WaitForExit(20s), 1) << fault.line;
    EXPECT_THAT(serve.Stderr(), HasSubstr(fault.line));
    EXPECT_THAT(serve.Stderr(), Not(HasSubstr("Enter PEM pass phrase")));
  }
}

// A client that opens a connection to the TLS port and never says a word is dropped after
// the handshake's 10 s, not gRPC's default 120 s.
TEST_F(ServeTlsTest, ASilentClientIsDroppedAfterTenSeconds) {
  auto serve = Start(Config(grpcTls("server.pem", "server.key")), Tls(Cert("ca.pem")));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(address_.substr(address_.find(':') + 1))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const auto opened = std::chrono::steady_clock::now();
  pollfd wait{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&wait, 1, 30'000), 1) << "still open after 30 s";
  char byte;
  EXPECT_LE(::read(fd, &byte, 1), 0);  // closed (or reset), nothing said
  const auto held = std::chrono::steady_clock::now() - opened;
  EXPECT_GE(held, 9s);
  EXPECT_LE(held, 15s);
  ::close(fd);
}

// The data source names come from files in $CREDENTIALS_DIRECTORY, as systemd's
// LoadCredential= hands them over, and never show in a line of the output.
TEST_F(ServeTlsTest, DataSourceNamesFromTheCredentialsDirectory) {
  const std::string credentials = certs_ + "/credentials";
  std::filesystem::create_directories(credentials);
  std::ofstream(credentials + "/master-dsn") << db_->MasterDsn() << "\n";
  // Written on another system: a CR LF line end, which must not end up in "tls=false".
  const char* more = db_->SlaveDsn().find('?') == std::string::npos ? "?" : "&";
  std::ofstream(credentials + "/slave-dsn") << db_->SlaveDsn() << more << "tls=false\r\n";
  ::setenv("CREDENTIALS_DIRECTORY", credentials.c_str(), 1);
  // The app ID is consumeOrder's: serve never opens its file, missing here.
  auto serve = Start("services:\n  tavrinService:\n    address: \"" + address_ +
                     "\"\nmysqlDb:\n  master:\n    dsnFile: master-dsn\n  slave:\n"
                     "    dsnFile: slave-dsn\n  showSql: true\npellum:\n  appIDFile: app-id\n");
  EXPECT_TRUE(Call(address_, grpc::InsecureChannelCredentials()).ok());
  EXPECT_THAT(serve->Stdout() + serve->Stderr(), ::testing::Not(HasSubstr(db_->password)));
}

}  // namespace
}  // namespace tavrin::testing
