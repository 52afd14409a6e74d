// The updater: minisign signatures over the installer, version order, the manifest read from the endpoint,
// the download with its status and signature checks, the installer written and started only when verified,
// and the HTTPS-only transport.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "installer_fixture.h"
#include "update/release_signature.h"
#include "update/updater.h"

namespace {

namespace stdfs = std::filesystem;
using update::HttpSink;

using update_fixture::kData;
using update_fixture::pubkey;
using update_fixture::sig_for;
// A genuine minisign signature of the installer bytes, made before signatures named their release: its
// trusted comment is "timestamp:1765700000<tab>file:setup.exe".
constexpr std::string_view kUnboundPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDgwNzA2MDUwNDAzMDIwMQpSV1FCQWdNRUJRWUhDTnZZRnM5VUsrQkZYVXJw"
    "VzhweU5qRWFuYStHOVE5ZUZSTzVRMzZiMnNpZgo=";
// A second genuine signature under a second key pair, kUnboundPubkey. It is used only to show that
// a signature that verifies cryptographically but carries no version field is still refused, with
// an exact message.
constexpr std::string_view kUnboundSig =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIHRhdXJpIHNlY3JldCBrZXkKUldRQkFnTUVCUVlIQ1BlSys3Yy8xS1Zpbm5WM3RpRWFp"
    "bms3dVJHakxud1pUMy9EcTJnWUtyWEdMdC8wNVFJdHhRTkNmNXBEM0o2L1pWOGdJdkNTbnhOaENYRVNHSkI4c2dVPQp0cnVzdGVkIGNvbW1lbnQ6"
    "IHRpbWVzdGFtcDoxNzY1NzAwMDAwCWZpbGU6c2V0dXAuZXhlClZScm43eTVNSTdwTlVTMUN5S1VWektTWENYMUcwS3dQWnBHNTgxU0V3eVVBUmh2"
    "WE9PMUM4cnREaHFXUXdCSXJSK0lxQ2xieTlWNUw2aE9IOEtockNnPT0K";
// The program's own release key: a different key id.
constexpr std::string_view kOtherPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRDE2NkZERkI4OTU4MDBENApSV1RVQUZpSisvMW0wVmkzMEQvSW96VzFr"
    "VTJicjFtZzB2NWNNY2ZJZlo1QTJDaktkNmhWRUdXZgo=";

// Both forms that sig_for produces, with and without the true flag, must verify over the untouched
// bytes under the fixture key.
TEST(ReleaseSignature, VerifiesOnlyTheSignedBytesUnderTheirKey) {
  EXPECT_TRUE(update::verify_release_signature(kData, sig_for("0.2.0"), pubkey(), "0.2.0"));
  EXPECT_TRUE(update::verify_release_signature(kData, sig_for("0.2.0", true), pubkey(), "0.2.0"));

  // Changing only the final byte shows that the signature covers the data to its last byte and not
  // just a prefix.
  std::string tampered(kData);
  tampered.back() = 'X';
  // Each row pairs an input that must be refused with a substring its error must contain. The
  // match uses find, so the full message may say more.
  const struct {
    std::string data;
    std::string sig;
    std::string key;
    std::string_view why;
  } refused[] = {
      {tampered, sig_for("0.2.0"), pubkey(), "does not verify"},
      {tampered, sig_for("0.2.0", true), pubkey(), "does not verify"},
      {std::string(kData), sig_for("0.2.0"), std::string(kOtherPubkey), "another key"},
      {std::string(kData), "", pubkey(), "not a minisign signature"},
      {std::string(kData), "bm90IGEgc2lnbmF0dXJl", pubkey(), "not a minisign signature"},
      {std::string(kData), sig_for("0.2.0"), "garbage", "not a minisign public key"},
  };
  // ASSERT_FALSE stops at the first accepted row, so r.error() is never read from a successful
  // result.
  for (const auto& c : refused) {
    const auto r = update::verify_release_signature(c.data, c.sig, c.key, "0.2.0");
    ASSERT_FALSE(r) << c.why;
    EXPECT_NE(r.error().find(c.why), std::string::npos) << r.error();
  }
}

// The base64 is decoded and re-encoded so that the signature file stays well formed. Only the
// signed trusted comment changes, and the error must name it.
TEST(ReleaseSignature, AnAlteredTrustedCommentIsRefused) {
  std::string file = *base::crypto::base64_decode(sig_for("0.2.0"));
  const auto at = file.find("timestamp:1765700000");
  ASSERT_NE(at, std::string::npos);
  // The searched text is 20 characters long, so at + 19 is its last character, a '0'. Overwriting
  // it with '1' alters one digit of the signed comment.
  file[at + 19] = '1';
  const auto r = update::verify_release_signature(kData, base::crypto::base64_encode(file), pubkey(), "0.2.0");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("trusted comment"), std::string::npos) << r.error();
}

// The signed trusted comment names the release: a genuine installer of one release cannot be served under
// another release's manifest (an old installer as a "newer" version, say).
TEST(ReleaseSignature, IsBoundToTheManifestsVersion) {
  using update_fixture::sign;
  // An empty why means the case must verify. A bare "version:0.2.0" comment is enough. The value
  // must match the manifest text exactly, build metadata included, even though compare_versions
  // ranks "+build.5" equal. A "version:" that is only part of a longer field, as in
  // "setup-version:" or "versions:", counts as naming no version.
  const struct {
    std::string sig;
    std::string_view manifest_version;
    std::string_view why;  // empty: verifies
  } cases[] = {
      {sig_for("0.3.0-rc.1"), "0.3.0-rc.1", ""},
      {sign(kData, "version:0.2.0"), "0.2.0", ""},
      {sig_for("0.2.0"), "0.3.0", "is for version 0.2.0, not 0.3.0"},
      {sig_for("0.2.0"), "0.2.0+build.5", "is for version 0.2.0, not 0.2.0+build.5"},
      {sig_for("0.2.0-evil"), "0.2.0", "is for version 0.2.0-evil, not 0.2.0"},
      {sign(kData, "timestamp:1765700000\tfile:setup.exe"), "0.2.0", "names no version"},
      {sign(kData, "timestamp:1765700000\tfile:setup-version:0.2.0.exe"), "0.2.0", "names no version"},
      {sign(kData, "timestamp:1765700000\tversions:0.2.0"), "0.2.0", "names no version"},
  };
  for (const auto& c : cases) {
    const auto r = update::verify_release_signature(kData, c.sig, pubkey(), c.manifest_version);
    // The message after << is only evaluated when the expectation fails, so r.error() is read only
    // from a failed result.
    if (c.why.empty()) {
      EXPECT_TRUE(r) << c.manifest_version << ": " << r.error();
      continue;
    }
    ASSERT_FALSE(r) << c.why;
    EXPECT_NE(r.error().find(c.why), std::string::npos) << r.error();
  }
  // A release signature made before signatures named their release verifies as such, yet is refused.
  const auto unbound = update::verify_release_signature(kData, kUnboundSig, kUnboundPubkey, "0.2.0");
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error(), "the release signature names no version");
}

// Precedence is numeric per part: 0.1.9 < 0.1.10. A prerelease ranks below its release. Purely
// numeric identifiers rank below alphanumeric ones ("2" < "alpha"). A longer prerelease wins when
// the shared part is equal. Build metadata is ignored.
TEST(Versions, SemanticOrder) {
  const struct {
    std::string_view a, b;
    int sign;
  } cases[] = {
      {"0.1.81", "0.1.80", 1},  {"0.1.80", "0.1.80", 0},   {"0.1.9", "0.1.10", -1},     {"1.0.0", "0.99.99", 1},
      {"1.0.0-rc.1", "1.0.0", -1}, {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
      {"1.0.0-2", "1.0.0-alpha", -1}, {"1.0.0+build.5", "1.0.0", 0},
  };
  for (const auto& c : cases) {
    const auto r = update::compare_versions(c.a, c.b);
    ASSERT_TRUE(r) << c.a << " " << c.b;
    // This folds any magnitude into -1, 0 or 1. A return of 5 gives 1 - 0 = 1, so only the sign of
    // compare_versions' result matters.
    EXPECT_EQ((*r > 0) - (*r < 0), c.sign) << c.a << " vs " << c.b;
  }
  // The whole text is held to the grammar, build metadata included: a version is no carrier of script.
  for (std::string_view bad : {"", "1.0", "v1.0.0", "01.0.0", "1.0.0-", "1.0.0-a..b", "1.0.0+", "1.0.0+a..b",
                               "1.0.0+b uild", "9.9.9+'});globalThis.pwned=1;({a:'"}) {
    // Refused: an empty string, two parts, a "v" prefix, a leading zero, an empty prerelease or
    // build, empty identifiers ("a..b"), a space, and script text after "+".
    EXPECT_FALSE(update::compare_versions(bad, "1.0.0")) << bad;
  }
}

// A transport serving fixed responses by address; a missing address fails as no connection would.
struct FakeServer {
  // Aggregate rows like {404, "not here"} set only status and body. The length then stays nullopt,
  // meaning no announced length, and the body is fed in 7-byte slices.
  struct Response {
    long status = 200;
    std::string body;
    std::optional<std::uint64_t> length;
    std::size_t chunk = 7;
  };
  // Routes match on the exact URL string. requested records every URL asked for, in order,
  // including ones that fail.
  std::map<std::string, Response> routes;
  std::vector<std::string> requested;

  // The closure captures this, so the FakeServer must outlive whoever holds the transport. In
  // UpdaterTest, server_ is declared before updater_ and is therefore destroyed after it.
  update::HttpGet get() {
    return [this](const std::string& url, const HttpSink& sink) -> base::Result<long> {
      requested.push_back(url);
      const auto it = routes.find(url);
      if (it == routes.end()) return base::err(std::string("Could not connect to server"));
      // The announced length reaches the sink before any chunk, and only if the sink asked for it.
      if (sink.on_length) sink.on_length(it->second.length);
      // The body is cut into chunk-sized slices with a shorter last one. With chunk 10 and a body
      // of N bytes (20 < N ≤ 30), the slices are 10, 10 and N − 20.
      for (std::size_t i = 0; i < it->second.body.size(); i += it->second.chunk) {
        // A sink returning false ends the transfer with an error instead of a status.
        if (!sink.on_chunk(std::string_view(it->second.body).substr(i, it->second.chunk))) {
          return base::err(std::string("aborted"));
        }
      }
      // The status comes back only after the whole body has been delivered, even for a 404 or 503.
      // Status checks therefore happen after the body arrives.
      return it->second.status;
    };
  }
};

constexpr std::string_view kEndpoint = "https://updates.example/latest.json";
constexpr std::string_view kInstallerUrl = "https://updates.example/Quillmere_0.2.0_setup.exe";

// Each manifest carries sig_for(version), so its signature names the manifest's own version. Its
// notes come back as the record's body.
std::string manifest(std::string_view version) {
  return std::string(R"({"version":")") + std::string(version) +
         R"(","notes":"Faster fish.","pub_date":"2026-12-01T00:00:00Z","platforms":{"windows-x86_64":{"url":")" +
         std::string(kInstallerUrl) + R"(","signature":")" + sig_for(version) + R"("}}})";
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps parallel test processes apart. remove_all clears anything
    // left by an earlier run.
    dir_ = stdfs::temp_directory_path() / ("yib-updater-" + std::to_string(::getpid()));
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    // The settings hold one HTTPS endpoint, the fixture key and "quiet". The quiet mode is what
    // produces the "/S" argument checked when installing.
    platform::framework::UpdaterSettings settings{{std::string(kEndpoint)}, pubkey(), "quiet"};
    updater_ = update::updater_from_settings(settings, "0.1.80");
    // The transport and launcher are replaced after construction, so no network is touched and no
    // process is started.
    updater_.http = server_.get();
    updater_.download_dir = dir_;
    updater_.launch = [this](const stdfs::path& exe, const std::vector<std::string>& args) -> base::Result<void> {
      launched_.push_back(exe);
      launch_args_ = args;
      return {};
    };
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  FakeServer server_;
  update::Updater updater_;
  stdfs::path dir_;
  std::vector<stdfs::path> launched_;
  std::vector<std::string> launch_args_;
};

// finish_updater must accept an HTTPS endpoint with a key. check_for_update returns a successful
// result holding nothing when no update applies.
TEST_F(UpdaterTest, CheckOffersOnlyANewerRelease) {
  ASSERT_TRUE(update::finish_updater(updater_));
  // An equal version, an older one, and a prerelease of the current one (0.1.80-beta < 0.1.80) are
  // none of them offered.
  for (std::string_view v : {"0.1.80", "0.1.79", "0.1.80-beta"}) {
    server_.routes[std::string(kEndpoint)] = {200, manifest(v)};
    const auto r = update::check_for_update(updater_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r) << v;
  }
  server_.routes[std::string(kEndpoint)] = {200, manifest("0.2.0")};
  const auto r = update::check_for_update(updater_);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->version, "0.2.0");
  EXPECT_EQ((*r)->current_version, "0.1.80");
  EXPECT_EQ((*r)->body, "Faster fish.");
  EXPECT_EQ((*r)->download_url, kInstallerUrl);
}

// Each failing response must yield an error containing its reason. The reasons cover the HTTP
// status, the JSON shape, the version grammar and the platform key.
TEST_F(UpdaterTest, CheckFailures) {
  const struct {
    FakeServer::Response response;
    std::string_view reason;
  } cases[] = {
      {{404, "not here"}, "status 404"},
      {{200, "<html>"}, "not a JSON object"},
      {{200, R"({"version":"soon"})"}, "not a semantic version"},
      {{200, R"({"version":"9.0.0","platforms":{"linux":{}}})"}, "no entry for windows-x86_64"},
  };
  for (const auto& c : cases) {
    server_.routes[std::string(kEndpoint)] = c.response;
    const auto r = update::check_for_update(updater_);
    ASSERT_FALSE(r) << c.reason;
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << r.error();
  }
  // The server's version text comes back escaped and cut, never as lines of its own.
  server_.routes[std::string(kEndpoint)] = {
      200, json::write_compact(json::Value(json::Object{
               {"version", json::Value("9\n[1800000000] forged\x1b[2J" + std::string(100000, 'v'))}}))};
  const auto hostile = update::check_for_update(updater_);
  ASSERT_FALSE(hostile);
  EXPECT_NE(hostile.error().find("9 [1800000000] forged\\u001b[2Jvvv"), std::string::npos) << hostile.error();
  EXPECT_EQ(hostile.error().find_first_of("\n\x1b"), std::string::npos);
  EXPECT_LT(hostile.error().size(), 400u);

  // With no routes, the transport's own error text must come back unchanged.
  server_.routes.clear();
  const auto r = update::check_for_update(updater_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not connect to server");
}

TEST_F(UpdaterTest, EndpointsMustBeHttps) {
  // A refused endpoint leaves the list as it was. An accepted one replaces the whole list with
  // that single entry.
  EXPECT_FALSE(update::set_endpoint(updater_, "http://updates.example/latest.json"));
  EXPECT_EQ(updater_.endpoints, std::vector<std::string>{std::string(kEndpoint)});
  ASSERT_TRUE(update::set_endpoint(updater_, "https://mirror.example/latest.json"));
  EXPECT_EQ(updater_.endpoints, std::vector<std::string>{"https://mirror.example/latest.json"});

  // finish_updater rechecks endpoints assigned directly to the field. It also needs a non-empty
  // public key.
  updater_.endpoints = {"http://plain.example/latest.json"};
  EXPECT_FALSE(update::finish_updater(updater_));
  updater_.endpoints = {std::string(kEndpoint)};
  updater_.pubkey.clear();
  EXPECT_FALSE(update::finish_updater(updater_));
}

TEST_F(UpdaterTest, DownloadVerifiesAndReportsEveryChunk) {
  update::UpdateRecord record{"0.2.0", "0.1.80", std::nullopt, std::string(kInstallerUrl), sig_for("0.2.0")};
  server_.routes[std::string(kInstallerUrl)] = {200, std::string(kData), kData.size(), 10};
  std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> calls;
  // The progress callback gets each chunk's size and the announced total. With chunk 10 it is
  // called 3 times: 10, 10, then N − 20.
  const auto bytes = update::download_update(updater_, record, [&](std::size_t n, std::optional<std::uint64_t> t) {
    calls.emplace_back(n, t);
  });
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, kData);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], std::make_pair(std::size_t{10}, std::optional<std::uint64_t>(kData.size())));
  EXPECT_EQ(calls[2].first, kData.size() - 20);

  // A 503 fails even with the genuine installer as its body.
  server_.routes[std::string(kInstallerUrl)] = {503, std::string(kData)};
  auto r = update::download_update(updater_, record, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("status 503"), std::string::npos);

  // One extra byte makes the signature check fail.
  server_.routes[std::string(kInstallerUrl)] = {200, std::string(kData) + "!"};
  r = update::download_update(updater_, record, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("does not verify"), std::string::npos);

  // The 0.2.0 installer, genuine and whole, offered as release 0.3.0.
  update::UpdateRecord replayed{"0.3.0", "0.1.80", std::nullopt, std::string(kInstallerUrl), sig_for("0.2.0")};
  server_.routes[std::string(kInstallerUrl)] = {200, std::string(kData)};
  // Genuine bytes under a matching key still fail, because the record's version differs from the
  // one the signature names.
  r = update::download_update(updater_, replayed, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the release signature is for version 0.2.0, not 0.3.0");
}

// The announced length is held to: a body that stops short or runs past it fails the download.
TEST_F(UpdaterTest, DownloadMustMatchItsContentLength) {
  update::UpdateRecord record{"0.2.0", "0.1.80", std::nullopt, std::string(kInstallerUrl), sig_for("0.2.0")};
  // The announced length is 5 bytes more than the body delivers, which yields the short-download
  // error giving both counts.
  server_.routes[std::string(kInstallerUrl)] = {200, std::string(kData), kData.size() + 5, 10};
  auto r = update::download_update(updater_, record, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the download ended after " + std::to_string(kData.size()) + " of its announced " +
                           std::to_string(kData.size() + 5) + " bytes");
  // Here the body runs 4 bytes past its announced length, which yields the "longer than" error.
  server_.routes[std::string(kInstallerUrl)] = {200, std::string(kData) + "tail", kData.size(), 10};
  r = update::download_update(updater_, record, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the download is longer than its announced " + std::to_string(kData.size()) + " bytes");
}

TEST_F(UpdaterTest, InstallStartsOnlyVerifiedBytesInQuietMode) {
  update::UpdateRecord record{"0.2.0", "0.1.80", std::nullopt, std::string(kInstallerUrl), sig_for("0.2.0")};
  // Bytes that fail verification are never launched.
  const auto refused = update::install_update(updater_, record, "tampered installer");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(launched_.empty());

  ASSERT_TRUE(update::install_update(updater_, record, kData));
  ASSERT_EQ(launched_.size(), 1u);
  // The installer is written into download_dir under the last segment of the installer URL, and
  // started once with "/S".
  EXPECT_EQ(launched_[0], dir_ / "Quillmere_0.2.0_setup.exe");
  EXPECT_EQ(launch_args_, std::vector<std::string>{"/S"});
  std::ifstream in(launched_[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kData);

  // A version that is not a plain name cannot steer the file out of the download folder.
  record.version = "../../evil";
  // The signature is remade for the new version, so verification passes and only the file's
  // placement is under test.
  record.signature = sig_for(record.version);
  ASSERT_TRUE(update::install_update(updater_, record, kData));
  EXPECT_EQ(launched_.back().parent_path(), dir_);
}

TEST(HttpsTransport, RefusesPlainHttpWithoutConnecting) {
  HttpSink sink;
  sink.on_chunk = [](std::string_view) { return true; };
  // The request is refused and the error mentions the scheme.
  const auto r = update::https_get("http://127.0.0.1:9/latest.json", sink);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("http"), std::string::npos) << r.error();
}

TEST(Urls, AbsoluteOnly) {
  // A bare host gains a trailing "/". Empty and relative text fail. Plain http parses here, since
  // the HTTPS rule is checked by set_endpoint, finish_updater and https_get.
  EXPECT_EQ(update::parse_absolute_url("https://updates.example").value_or(""), "https://updates.example/");
  EXPECT_FALSE(update::parse_absolute_url(""));
  EXPECT_FALSE(update::parse_absolute_url("latest.json"));
  EXPECT_TRUE(update::parse_absolute_url("http://updates.example/latest.json"));
}

}  // namespace
