// The URL wrapper: what parses, a missing part told apart from a failure
// (the query reader depends on it), and parts set on a parsed URL.
#include "common/curl_url.h"

#include <gtest/gtest.h>

#include <string>

namespace wistmoor {
namespace {

using namespace std::string_literals;

TEST(CurlUrl, ParsesAbsoluteUrlsOnly) {
  struct Case {
    std::string text;
    bool parses;
  } cases[] = {
      {"https://example.com/mcp", true},
      {"wistmoor-auth://callback?code=1", true},  // any scheme
      {"http://[::1]:8080/", true},
      {"/relative/path", false},
      {"https://exa mple.com/", false},
      {"http://[::1/", false},
      {"", false},
      {"https://example.com/\0.evil.test"s, false},  // curl would stop at the NUL
  };
  for (const Case& c : cases) {
    const auto url = CurlUrl::parse(c.text);
    EXPECT_EQ(url.ok(), c.parses) << c.text;
    if (!url.ok()) {
      EXPECT_FALSE(url.error().message.empty()) << c.text;
    }
  }
}

// The result of get() has two layers: ok() tells whether the read worked, and the optional inside
// whether the part is there. The scheme comes back in lower case, while the host keeps the case it
// was written in.
TEST(CurlUrl, ReadsPartsAndTellsAMissingPartFromAFailure) {
  const auto url = CurlUrl::parse("HTTPS://user@Example.COM/a/b?x=1#top");
  ASSERT_TRUE(url.ok());
  struct Case {
    CURLUPart part;
    // With no flags a port that is not written is missing; CURLU_DEFAULT_PORT fills in the
    // scheme's own, here 443 for https.
    unsigned flags;
    std::optional<std::string> value;
  } cases[] = {
      {CURLUPART_SCHEME, 0, "https"},
      {CURLUPART_HOST, 0, "Example.COM"},
      {CURLUPART_USER, 0, "user"},
      {CURLUPART_PASSWORD, 0, std::nullopt},
      {CURLUPART_PORT, 0, std::nullopt},
      {CURLUPART_PORT, CURLU_DEFAULT_PORT, "443"},
      {CURLUPART_PATH, 0, "/a/b"},
      {CURLUPART_QUERY, 0, "x=1"},
      {CURLUPART_FRAGMENT, 0, "top"},
  };
  for (const Case& c : cases) {
    const auto value = url.value().get(c.part, c.flags);
    ASSERT_TRUE(value.ok()) << c.part << ": " << value.error().message;
    EXPECT_EQ(value.value(), c.value) << c.part;
  }
  const auto bare = CurlUrl::parse("https://example.com");
  ASSERT_TRUE(bare.ok());
  const auto query = bare.value().get(CURLUPART_QUERY);
  ASSERT_TRUE(query.ok());
  // An absent query is a successful read without a value, not an error and not an empty string.
  EXPECT_FALSE(query.value().has_value());
}

TEST(CurlUrl, SetsPartsOnAParsedUrl) {
  auto url = CurlUrl::parse("https://example.com/a/b?old=1");
  ASSERT_TRUE(url.ok());
  CurlUrl& u = url.value();

  // Setting the query replaces the old one whole, so "old=1" is gone, while the path stays.
  ASSERT_TRUE(u.set(CURLUPART_QUERY, "state=x&code=y").ok());
  EXPECT_EQ(u.get(CURLUPART_URL).value(), "https://example.com/a/b?state=x&code=y");

  // A relative reference resolves against the URL held, as a Location does.
  ASSERT_TRUE(u.set(CURLUPART_URL, "../c?d=2").ok());
  // From /a/b, the ".." leaves the directory /a/ for the root, which gives /c. The reference
  // brings its own query, so nothing of the earlier one remains.
  EXPECT_EQ(u.get(CURLUPART_URL).value(), "https://example.com/c?d=2");
  // A reference that starts with two slashes takes over just the scheme of the URL held.
  ASSERT_TRUE(u.set(CURLUPART_URL, "//other.example/").ok());
  EXPECT_EQ(u.get(CURLUPART_URL).value(), "https://other.example/");

  // A refused set must leave the URL as it was: the last check still reads the value from before
  // both failures.
  EXPECT_FALSE(u.set(CURLUPART_URL, "https://bad host/").ok());
  EXPECT_FALSE(u.set(CURLUPART_QUERY, "a=\0b"s).ok());
  EXPECT_EQ(u.get(CURLUPART_URL).value(), "https://other.example/");
}

}  // namespace
}  // namespace wistmoor
