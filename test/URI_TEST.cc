#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <qx/common/URI.hh>

using qx::common::URI;
using qx::common::URIAuthority;
using qx::common::URIPath;

namespace {

// Texts that parse, and what they are made of.
struct ValidCase {
  std::string text;
  bool hasAuthority;
  std::string scheme;
  std::optional<std::string> authority;  // URIAuthority::Str(), absent: none
  std::string path;
  bool absolute;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

class URIValidTest : public ::testing::TestWithParam<ValidCase> {};

TEST_P(URIValidTest, SplitsIntoComponentsAndRoundTrips) {
  const ValidCase &c = GetParam();
  URI uri(c.text, c.hasAuthority);
  ASSERT_TRUE(uri.Valid()) << c.text;
  EXPECT_EQ(c.scheme, uri.Scheme());
  ASSERT_EQ(c.authority.has_value(), uri.HasAuthority());
  if (c.authority) {
    ASSERT_TRUE(uri.Authority().has_value());
    EXPECT_EQ(*c.authority, uri.Authority()->Str());
  } else {
    EXPECT_FALSE(uri.Authority().has_value());
  }
  EXPECT_EQ(c.path, uri.Path().Str());
  EXPECT_EQ(c.absolute, uri.Path().IsAbsolute());
  EXPECT_EQ(c.query, uri.Query());
  EXPECT_EQ(c.fragment, uri.Fragment());
  EXPECT_EQ(c.text, uri.Str());
  EXPECT_TRUE(URI::Valid(c.text));
}

INSTANTIATE_TEST_SUITE_P(
    Table, URIValidTest,
    ::testing::Values(
        ValidCase{"https://localhost", true, "https", "//localhost", "", false, {}, {}},
        ValidCase{"https://localhost", false, "https", "//localhost", "", false, {}, {}},
        ValidCase{"https://localhost/", true, "https", "//localhost", "/", true, {}, {}},
        ValidCase{"https://localhost/alice/models/box//3", true, "https", "//localhost",
                  "/alice/models/box//3", true, {}, {}},
        ValidCase{"https://localhost/alice/models/box/", true, "https", "//localhost",
                  "/alice/models/box/", true, {}, {}},
        ValidCase{"https://localhost/alice/collections/Coll///", true, "https",
                  "//localhost", "/alice/collections/Coll///", true, {}, {}},
        ValidCase{"https://localhost:8000/1.0/alice", true, "https", "//localhost:8000",
                  "/1.0/alice", true, {}, {}},
        ValidCase{"https://host:0", true, "https", "//host:0", "", false, {}, {}},
        ValidCase{"https://host:65535/a", true, "https", "//host:65535", "/a", true, {}, {}},
        ValidCase{"https://alice@localhost/a", true, "https", "//alice@localhost", "/a",
                  true, {}, {}},
        ValidCase{"https://alice:secret@localhost:443/a", true, "https",
                  "//alice:secret@localhost:443", "/a", true, {}, {}},
        ValidCase{"http://[::1]:8080/a/b", true, "http", "//[::1]:8080", "/a/b", true, {}, {}},
        ValidCase{"http://[2001:db8::7]", true, "http", "//[2001:db8::7]", "", false, {}, {}},
        ValidCase{"https://host/search?q=box&page=2", true, "https", "//host", "/search",
                  true, "q=box&page=2", {}},
        ValidCase{"https://host/a#part", true, "https", "//host", "/a", true, {}, "part"},
        ValidCase{"https://host/a?x=1#part", true, "https", "//host", "/a", true, "x=1",
                  "part"},
        ValidCase{"https://host?", true, "https", "//host", "", false, "", {}},
        ValidCase{"https://host#", true, "https", "//host", "", false, {}, ""},
        ValidCase{"https://host/a?b#c?d", true, "https", "//host", "/a", true, "b", "c?d"},
        ValidCase{"file:///tmp/a", false, "file", {}, "/tmp/a", true, {}, {}},
        ValidCase{"file:////tmp/a", false, "file", {}, "//tmp/a", true, {}, {}},
        ValidCase{"file:/tmp/a", false, "file", {}, "/tmp/a", true, {}, {}},
        ValidCase{"mailto:alice@example.org", false, "mailto", {}, "alice@example.org",
                  false, {}, {}},
        ValidCase{"a+b-c.d:x", false, "a+b-c.d", {}, "x", false, {}, {}},
        ValidCase{"https:", false, "https", {}, "", false, {}, {}},
        ValidCase{"https://", false, "https", {}, "", false, {}, {}}));

struct InvalidCase {
  std::string text;
  bool hasAuthority;
};

class URIInvalidTest : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(URIInvalidTest, IsInvalidAndKeepsNothing) {
  const InvalidCase &c = GetParam();
  URI uri(c.text, c.hasAuthority);
  EXPECT_FALSE(uri.Valid()) << c.text;
  EXPECT_EQ("", uri.Str());
  EXPECT_EQ("", uri.Scheme());
  EXPECT_FALSE(uri.HasAuthority());
  EXPECT_TRUE(uri.Path().Empty());
  EXPECT_FALSE(uri.Query().has_value());
  EXPECT_FALSE(uri.Fragment().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Table, URIInvalidTest,
    ::testing::Values(
        InvalidCase{"", false}, InvalidCase{"", true},
        InvalidCase{"localhost", false},             // no scheme
        InvalidCase{"/tmp/a", false},                // no scheme
        InvalidCase{"://host", false},               // empty scheme
        InvalidCase{"1http://host", false},          // scheme starts with a digit
        InvalidCase{"ht_tp://host", false},          // "_" in the scheme
        InvalidCase{"https://host:99999/a", false},  // port out of range
        InvalidCase{"https://host:65536", true},
        InvalidCase{"https://host:-1", true},
        InvalidCase{"https://host:80a", true},
        InvalidCase{"https://host:", true},          // ":" without digits
        InvalidCase{"https://host:1:2", true},
        InvalidCase{"https://host:123456", true},
        InvalidCase{"https://local host/a", true},   // white space
        InvalidCase{"https://../alice/models/box", false},  // a host of dots only
        InvalidCase{"https://.:8000/a", true},
        InvalidCase{"https://localhost/alice/my models", true},
        InvalidCase{"https://localhost/a\tb", false},
        InvalidCase{"https://localhost/a\n", false},
        InvalidCase{" https://localhost", false},
        InvalidCase{std::string("https://local\x01host"), false},
        InvalidCase{std::string("https://localhost/\x7f"), false},
        InvalidCase{"https://[::1/a", true},         // unclosed IPv6 literal
        InvalidCase{"https://[zz]/a", true},
        InvalidCase{"https://[::1]x/a", true},
        InvalidCase{"https://@/a", false},           // empty host
        InvalidCase{"https://:80/a", false},
        InvalidCase{"https://a@b@host/a", true},
        InvalidCase{"https://ho<st/a", true},
        InvalidCase{"https:///a", true},             // no host with the flag
        InvalidCase{"https://", true},
        InvalidCase{"https:/a", true},               // no authority with the flag
        InvalidCase{"mailto:alice", true}));

TEST(URI, DefaultAndClearedAreEmptyAndInvalid) {
  URI empty;
  EXPECT_FALSE(empty.Valid());
  EXPECT_EQ("", empty.Str());

  URI uri("https://localhost:8000/a?b#c", true);
  ASSERT_TRUE(uri.Valid());
  uri.Clear();
  EXPECT_FALSE(uri.Valid());
  EXPECT_EQ("", uri.Str());
  EXPECT_EQ("", uri.Scheme());
  EXPECT_FALSE(uri.Authority().has_value());
  EXPECT_TRUE(uri.Path().Empty());
  EXPECT_EQ(empty, uri);
}

TEST(URI, AssembledEqualsParsed) {
  struct Case {
    std::string scheme;
    std::string authority;
    std::string parsed;
  };
  for (const Case &c : std::vector<Case>{{"https", "//localhost:8000", "https://localhost:8000"},
                                         {"https", "//localhost", "https://localhost"},
                                         {"http", "//alice@[::1]:80", "http://alice@[::1]:80"}}) {
    URI assembled;
    assembled.SetScheme(c.scheme);
    assembled.SetAuthority(URIAuthority(c.authority));
    EXPECT_TRUE(assembled.Valid()) << c.parsed;
    EXPECT_EQ(c.parsed, assembled.Str());
    EXPECT_EQ(URI(c.parsed, true), assembled);
    EXPECT_FALSE(URI(c.parsed, true) != assembled);
  }
}

TEST(URI, AssembledPathGetsItsSeparator) {
  URI uri;
  uri.SetScheme("https");
  uri.SetAuthority(URIAuthority("//localhost"));
  uri.Path() = uri.Path() / "alice" / "models";
  EXPECT_EQ("https://localhost/alice/models", uri.Str());
  EXPECT_EQ(URI("https://localhost/alice/models", true), uri);
}

TEST(URI, ValidityOfAssembledURIs) {
  URI uri;
  uri.SetQuery(std::string("a=1"));
  EXPECT_FALSE(uri.Valid());  // no scheme yet
  uri.SetScheme("https");
  EXPECT_TRUE(uri.Valid());
  EXPECT_EQ("https:?a=1", uri.Str());
  uri.SetScheme("not a scheme");
  EXPECT_FALSE(uri.Valid());
  uri.SetScheme("https");
  uri.SetAuthority(URIAuthority("//host:70000"));
  EXPECT_FALSE(uri.Valid());
  uri.SetAuthority(URIAuthority("//host:7000"));
  EXPECT_TRUE(uri.Valid());
  uri.SetFragment(std::string("a b"));
  EXPECT_FALSE(uri.Valid());
  uri.SetFragment(std::nullopt);
  EXPECT_TRUE(uri.Valid());
  EXPECT_EQ("https://host:7000?a=1", uri.Str());
}

TEST(URI, EqualityComparesTextForms) {
  EXPECT_EQ(URI("https://localhost/a", true), URI("https://localhost/a", false));
  EXPECT_NE(URI("https://localhost/a"), URI("https://localhost/a/"));
  EXPECT_NE(URI("https://localhost/a"), URI("https://LOCALHOST/a"));
  EXPECT_NE(URI("http://localhost"), URI("https://localhost"));
  // Leading zeros of a port are not part of its text form.
  EXPECT_EQ(URI("https://localhost:08000"), URI("https://localhost:8000"));
}

TEST(URI, ParseReplacesContents) {
  URI uri("https://first:1/a?q#f", true);
  ASSERT_TRUE(uri.Valid());
  EXPECT_TRUE(uri.Parse("http://second/b"));
  EXPECT_EQ("http://second/b", uri.Str());
  EXPECT_FALSE(uri.Query().has_value());
  EXPECT_FALSE(uri.Fragment().has_value());

  // The one-argument form keeps the flag the URI was made with.
  EXPECT_FALSE(uri.Parse("file:/tmp"));
  EXPECT_EQ("", uri.Str());
  EXPECT_TRUE(uri.Parse("file:/tmp", false));
  EXPECT_TRUE(uri.Parse("file:/etc"));

  // A failed parse leaves no half-parsed state.
  EXPECT_FALSE(uri.Parse("https://host:99999/a/b?c"));
  EXPECT_EQ("", uri.Str());
  EXPECT_FALSE(uri.HasAuthority());
  EXPECT_TRUE(uri.Path().Empty());
  EXPECT_FALSE(uri.Query().has_value());
}

TEST(URIAuthority, Components) {
  URIAuthority full("//alice:pw@example.org:8080");
  ASSERT_TRUE(full.Valid());
  EXPECT_EQ("alice:pw", full.UserInfo());
  EXPECT_EQ("example.org", full.Host());
  EXPECT_EQ(std::optional<int>(8080), full.Port());
  EXPECT_EQ("//alice:pw@example.org:8080", full.Str());

  URIAuthority bare("localhost");
  ASSERT_TRUE(bare.Valid());
  EXPECT_EQ("", bare.UserInfo());
  EXPECT_EQ("localhost", bare.Host());
  EXPECT_FALSE(bare.Port().has_value());
  EXPECT_EQ("//localhost", bare.Str());

  URIAuthority ipv6("//[fe80::1]:0");
  ASSERT_TRUE(ipv6.Valid());
  EXPECT_EQ("[fe80::1]", ipv6.Host());
  EXPECT_EQ(std::optional<int>(0), ipv6.Port());

  // An empty user information keeps its "@".
  EXPECT_EQ("//@host", URIAuthority("//@host").Str());
}

TEST(URIAuthority, InvalidTexts) {
  for (const std::string text : {"", "//", "//host:", "//host:65536", "//host:1a", "//ho st",
                                 "//host/a", "//host?a", "//[::1", "//user@", "//a@b@c"}) {
    URIAuthority authority(text);
    EXPECT_FALSE(authority.Valid()) << text;
    EXPECT_EQ("", authority.Str()) << text;
    EXPECT_EQ("", authority.Host()) << text;
    EXPECT_FALSE(URIAuthority::Valid(text)) << text;
  }
}

TEST(URIAuthority, ParseReplacesAndClearEmpties) {
  URIAuthority authority("//alice@one:1");
  EXPECT_TRUE(authority.Parse("two"));
  EXPECT_EQ("//two", authority.Str());
  EXPECT_EQ("", authority.UserInfo());
  EXPECT_FALSE(authority.Port().has_value());
  EXPECT_EQ(URIAuthority("//two"), authority);
  authority.Clear();
  EXPECT_FALSE(authority.Valid());
  EXPECT_EQ("", authority.Str());
}

TEST(URIPath, KeepsEmptySegments) {
  struct Case {
    std::string text;
    bool absolute;
    std::vector<std::string> segments;
  };
  for (const Case &c : std::vector<Case>{{"", false, {}},
                                         {"/", true, {}},
                                         {"a", false, {"a"}},
                                         {"/a/b", true, {"a", "b"}},
                                         {"/a//b", true, {"a", "", "b"}},
                                         {"a/b/", false, {"a", "b", ""}},
                                         {"//", true, {"", ""}}}) {
    URIPath path(c.text);
    EXPECT_EQ(c.absolute, path.IsAbsolute()) << c.text;
    EXPECT_EQ(c.segments, path.Segments()) << c.text;
    EXPECT_EQ(c.text, path.Str()) << c.text;
    EXPECT_EQ(c.text.empty(), path.Empty()) << c.text;
  }
}

TEST(URIPath, GrowsWithoutLeadingSeparator) {
  URIPath path;
  path = path / "alice" / "models" / "box";
  EXPECT_FALSE(path.IsAbsolute());
  EXPECT_EQ("alice/models/box", path.Str());
  EXPECT_EQ("alice\\models\\box", path.Str("\\"));

  path /= "3";
  EXPECT_EQ("alice/models/box/3", path.Str());
  path.SetAbsolute();
  EXPECT_EQ("/alice/models/box/3", path.Str());
}

TEST(URIPath, PushBackReplacesTrailingEmptySegment) {
  URIPath path("/a/");
  path.PushBack("b");
  EXPECT_EQ("/a/b", path.Str());
  EXPECT_EQ(URIPath("/a/b"), path);

  URIPath root("/");
  EXPECT_EQ("/x", (root / "x").Str());
}

TEST(URIPath, RefusesQueryFragmentAndWhiteSpace) {
  for (const std::string text : {"a?b", "a#b", "a b", "a\tb"}) {
    URIPath path("x/y");
    EXPECT_FALSE(path.Parse(text)) << text;
    EXPECT_TRUE(path.Empty()) << text;
  }
}

}  // namespace
