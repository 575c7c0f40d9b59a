// The configuration of a lab's pull-through mirror (quarn mirror
// proxy-config nginx): what it refuses to write, what it writes for the
// upstream, and an https upstream whose certificate nginx checks.
#include <httplib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qx/quarn_server/ProxyConfig.hh>

#include "support/Certificates.hh"
#include "support/PullThroughMirror.hh"
#include "support/RepositoryFixture.hh"
#include "support/TestSupport.hh"

namespace qx::quarn_server {
namespace {

// `options` with `upstream`, in a directory of its own.
ProxyOptions For(const std::string &upstream) {
  ProxyOptions options;
  options.upstream = upstream;
  options.directory = "/var/cache/lab-mirror";
  return options;
}

TEST(ProxyConfig, WritesOnlyWhatNginxCanTake) {
  struct Case {
    std::string upstream;
    // The upstream's server line, or "" when refused.
    std::string server;
  };
  const std::vector<Case> cases = {
      {"https://models.example.org", "server models.example.org:443;"},
      {"http://10.0.0.5:8085/repo/", "server 10.0.0.5:8085;"},
      {"HTTP://Lab-Server.local", "server Lab-Server.local:80;"},
      {"http://[fd00::5]:8085", "server [fd00::5]:8085;"},
      {"https://[::1]", "server [::1]:443;"},
      {"ftp://models.example.org", ""},
      {"models.example.org", ""},
      {"http://", ""},
      {"http://:8085", ""},
      {"http://host:", ""},
      {"http://host:0", ""},
      {"http://host:65536", ""},
      {"http://host:80a", ""},
      {"http://user:secret@host", ""},
      {"http://host/a b", ""},
      {"http://host/path?query", ""},
      {"http://host/x;evil", ""},
      {"http://host\";evil", ""},
      {"http://[fd00::5", ""},
      {"http://[not-an-address]", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.upstream);
    std::string error;
    const std::optional<std::string> config = nginxProxyConfig(For(c.upstream), error);
    if (c.server.empty()) {
      EXPECT_FALSE(config);
      EXPECT_NE("", error);
    } else {
      ASSERT_TRUE(config) << error;
      EXPECT_NE(std::string::npos, config->find(c.server));
    }
  }

  // The other options.
  const auto refused = [](const std::function<void(ProxyOptions &)> &change) {
    ProxyOptions options = For("https://models.example.org");
    change(options);
    std::string error;
    const bool written = nginxProxyConfig(options, error).has_value();
    return !written && !error.empty();
  };
  EXPECT_TRUE(refused([](ProxyOptions &o) { o.listen = "0.0.0.0:99999"; }));
  EXPECT_TRUE(refused([](ProxyOptions &o) { o.listen = "somewhere"; }));
  EXPECT_TRUE(refused([](ProxyOptions &o) { o.directory = "relative/dir"; }));
  EXPECT_TRUE(refused([](ProxyOptions &o) { o.directory = "/var/cache/a\";b"; }));
  EXPECT_TRUE(refused([](ProxyOptions &o) { o.caFile = "/etc/ssl/$cert.pem"; }));
  EXPECT_TRUE(refused([](ProxyOptions &o) { o.maxSize = 0; }));
  EXPECT_TRUE(refused([](ProxyOptions &o) { o.apiVersion = "1.0/x"; }));
  EXPECT_TRUE(refused([](ProxyOptions &o) { o.apiVersion = ""; }));
  EXPECT_FALSE(refused([](ProxyOptions &o) { o.listen = "[::]:8080"; }));
}

TEST(ProxyConfig, KeepsNumberedVersionsChecksTheUpstreamAndKeepsNothingKeyed) {
  ProxyOptions options = For("https://models.example.org/repo");
  options.listen = "0.0.0.0:8080";
  options.maxSize = 20ull << 30;
  options.caFile = "/etc/lab/ca.pem";
  std::string error;
  const std::optional<std::string> config = nginxProxyConfig(options, error);
  ASSERT_TRUE(config) << error;
  for (const std::string line :
       {"listen 0.0.0.0:8080;", "max_size=21474836480", "proxy_cache_lock on;",
        "proxy_cache_valid 200 206 365d;", "proxy_cache_bypass $qx_keyed;",
        "proxy_no_cache $qx_keyed;", "proxy_ssl_verify on;",
        "proxy_ssl_trusted_certificate \"/etc/lab/ca.pem\";",
        "proxy_ssl_name \"models.example.org\";", "proxy_ssl_server_name on;",
        "proxy_set_header Host \"models.example.org\";",
        "proxy_pass https://quarn_upstream/repo$request_uri;", "slice 8m;",
        "proxy_cache off;"})
    EXPECT_NE(std::string::npos, config->find(line)) << line;
  // Nothing hides a header of the upstream's or sets a policy of its own.
  for (const std::string directive :
       {"proxy_hide_header", "proxy_ignore_headers", "add_header", "expires"})
    EXPECT_EQ(std::string::npos, config->find(directive)) << directive;
  // An http upstream has no TLS lines.
  const std::optional<std::string> plain = nginxProxyConfig(For("http://10.0.0.5:8085"), error);
  ASSERT_TRUE(plain) << error;
  EXPECT_EQ(std::string::npos, plain->find("proxy_ssl"));
}

// An https upstream: the mirror checks its certificate for its name.
class HttpsUpstream : public ::testing::Test {
 protected:
  void SetUp() override {
    certificates_ = qx::test::MakeTestCertificates(directory_.Path());
    ASSERT_TRUE(certificates_.ok);
    std::filesystem::create_directories(directory_.Join("other"));
    other_ = qx::test::MakeTestCertificates(directory_.Join("other"));
    RepositoryServer::Options options;
    options.certFile = certificates_.serverCert;
    options.keyFile = certificates_.serverKey;
    origin_ = std::make_unique<qx::test::ExampleServer>(options);
    ASSERT_TRUE(origin_->Started());
  }
  // The upstream by the name its certificate holds.
  std::string Upstream() const {
    return "https://localhost:" + std::to_string(origin_->Server().Port());
  }
  static httplib::Result Get(const qx::test::PullThroughMirror &mirror, const std::string &route) {
    httplib::Client client(mirror.Url());
    return client.Get(("/1.0/" + route).c_str());
  }

  qx::test::TempDir directory_;
  qx::test::TestCertificates certificates_;
  qx::test::TestCertificates other_;
  std::unique_ptr<qx::test::ExampleServer> origin_;
};

TEST_F(HttpsUpstream, ServesWhatACertificateOfItsCaVouchesForAndNothingElse) {
  qx::test::PullThroughMirror trusted(Upstream(), certificates_.caCert);
  ASSERT_TRUE(trusted.Started()) << trusted.Failure();
  auto archive = Get(trusted, "alice/models/box/2/box.zip");
  ASSERT_TRUE(archive);
  EXPECT_EQ(200, archive->status) << trusted.ErrorLog();
  EXPECT_EQ("2", archive->get_header_value("X-Qel-Resource-Version"));
  auto listing = Get(trusted, "models");
  ASSERT_TRUE(listing);
  EXPECT_EQ(200, listing->status);

  // Another CA: nginx refuses the upstream, and the machine gets an error.
  ASSERT_TRUE(other_.ok);
  qx::test::PullThroughMirror untrusted(Upstream(), other_.caCert);
  ASSERT_TRUE(untrusted.Started()) << untrusted.Failure();
  for (const std::string route : {"alice/models/box/1/box.zip", "models"}) {
    auto refused = Get(untrusted, route);
    ASSERT_TRUE(refused);
    EXPECT_EQ(502, refused->status) << route;
  }
  EXPECT_NE(std::string::npos, untrusted.ErrorLog().find("certificate"));
}

}  // namespace
}  // namespace qx::quarn_server
