// Where requests may go: which hosts are this machine, which setting URLs
// are refused, and which redirect hops are taken with what.
#include "common/url_policy.h"

#include <gtest/gtest.h>

#include "common/http_client.h"

namespace wistmoor {
namespace {

TEST(UrlPolicy, LoopbackHostsAreThoseOfThisMachineWithoutADoubt) {
  struct Case {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:8080/mcp", true},
      {"http://127.255.3.4/", true},
      {"http://127.1/", true},          // short form of 127.0.0.1
      {"http://0x7f000001/", true},     // one hexadecimal number
      {"http://2130706433/", true},     // one decimal number
      {"http://LOCALHOST:3000/", true},
      {"http://[::1]:9/", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://[::ffff:127.0.0.1]/", true},
      {"http://localhost./", false},    // a name the resolver may look up
      {"http://app.localhost/", false},
      {"http://localhost.example.com/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://128.0.0.1/", false},
      {"http://10.0.0.1/", false},
      {"http://0.0.0.0/", false},
      {"http://[::]/", false},
      {"http://[::ffff:10.0.0.1]/", false},
      {"http://[fe80::1%25lo]/", false},
  };
  for (const Case& c : cases) {
    const auto origin = originOf(c.url);
    // ASSERT rather than EXPECT, because the origin is dereferenced on the next line.
    ASSERT_TRUE(origin) << c.url;
    EXPECT_EQ(isLoopbackHost(origin->host), c.loopback) << c.url << " host " << origin->host;
  }
}

TEST(UrlPolicy, OriginsCompareSchemeHostAndPortWithDefaults) {
  // Case in scheme and host, the path, the query and the fragment play no part, and a missing port
  // equals the scheme's default, here 443.
  EXPECT_EQ(originOf("HTTPS://Example.COM/a?b#c"), originOf("https://example.com:443/other"));
  // text() leaves out user name and password, so an origin can be quoted in a message, and it
  // writes the port even when it is the default.
  EXPECT_EQ(originOf("http://user:secret@h:80/p")->text(), "http://h:80");
  EXPECT_NE(originOf("http://h/"), originOf("https://h/"));
  EXPECT_NE(originOf("http://h:8080/"), originOf("http://h:8081/"));
  EXPECT_EQ(originOf("no scheme here"), std::nullopt);
  EXPECT_EQ(originOf(std::string_view("http://h\0.evil/", 15)), std::nullopt);
}

TEST(UrlPolicy, PlainHttpSettingsAreRefusedForOtherHostsOnly) {
  struct Case {
    const char* url;
    bool allowHttp;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"https://auth.example.com/realms/r", false, nullptr},
      {"http://127.0.0.1:8080/realms/r", false, nullptr},
      {"http://localhost:3000", false, nullptr},
      {"http://[::1]:3000/mcp", false, nullptr},
      {"not a url", false, nullptr},  // the request reports what is wrong with it
      {"", false, nullptr},
      {"http://10.0.0.1/mcp", false,
       "-s \"http://10.0.0.1:80\": plain http goes only to this machine (localhost, 127.0.0.0/8, ::1); "
       "use https, or --opt on a trusted network"},
      {"HTTP://user:pw@Intranet:8080/realms/r?x", false,
       "-s \"http://intranet:8080\": plain http goes only to this machine (localhost, 127.0.0.0/8, ::1); "
       "use https, or --opt on a trusted network"},
      {"http://10.0.0.1/mcp", true, nullptr},
  };
  for (const Case& c : cases) {
    // "-s" and "--opt" are sample names: the first opens the message as the setting at fault, the
    // last is offered in it as the way to allow plain http.
    const auto refusal = plainHttpRefusal("-s", c.url, c.allowHttp, "--opt");
    if (c.refusal) {
      // value_or turns a wrongly accepted URL into a readable mismatch, where dereferencing an
      // empty optional would be undefined.
      EXPECT_EQ(refusal.value_or("(accepted)"), c.refusal) << c.url;
    } else {
      EXPECT_EQ(refusal, std::nullopt) << c.url;
    }
  }
}

TEST(UrlPolicy, RedirectHops) {
  // The origin of the first request stays the same for all rows, while the current URL changes.
  // sameOrigin is measured against it: in "back home with the body" the hop goes from port 2000 to
  // 1000, yet counts as the same origin and keeps the body.
  const Origin first = *originOf("http://127.0.0.1:1000/start");
  // Three rules meet in these rows. The status and method decide first whether the body goes
  // along: 303 and a 302 after POST turn into a GET without it, while 307, 308 and a 302 after PUT
  // keep it. A body that would go along may not leave the first origin, so a 303 to port 2000 is
  // taken but a 307 there is refused. Plain http is limited to this machine unless allowHttp is
  // set.
  struct Case {
    const char* name;
    const char* current;
    const char* method;
    bool hasBody;
    long status;
    const char* location;
    // Lifts the limit on plain http to other hosts, but not the refusal to go from https down to
    // http. That one depends on the current URL: it holds even where the target is the first
    // origin.
    bool allowHttp;
    // The hop taken, or the refusal.
    const char* url;
    const char* methodThere;
    // Also false when there was no body to begin with, as in the GET rows, even though the method
    // stays the same.
    bool keepsBody;
    bool sameOrigin;
    const char* refusal;
  } cases[] = {
      {"relative 307 keeps all", "http://127.0.0.1:1000/start", "POST", true, 307, "/final", false,
       "http://127.0.0.1:1000/final", "POST", true, true, ""},
      {"303 drops the body", "http://127.0.0.1:1000/start", "POST", true, 303, "http://127.0.0.1:2000/x", false,
       "http://127.0.0.1:2000/x", "GET", false, false, ""},
      {"302 turns POST into GET", "http://127.0.0.1:1000/start", "POST", true, 302, "x", false,
       "http://127.0.0.1:1000/x", "GET", false, true, ""},
      {"302 keeps a PUT and its body", "http://127.0.0.1:1000/start", "PUT", true, 302, "/y", false,
       "http://127.0.0.1:1000/y", "PUT", true, true, ""},
      {"GET without body to another origin", "http://127.0.0.1:1000/start", "GET", false, 307,
       "http://localhost:1000/", false, "http://localhost:1000/", "GET", false, false, ""},
      {"307 with body to another port", "http://127.0.0.1:1000/start", "POST", true, 307,
       "http://127.0.0.1:2000/final", false, "", "", false, false,
       "redirect to another origin with the request body refused: http://127.0.0.1:2000"},
      {"308 with body to another host", "http://127.0.0.1:1000/start", "POST", true, 308, "http://[::1]:1000/", false,
       "", "", false, false, "redirect to another origin with the request body refused: http://[::1]:1000"},
      {"302 PUT to another origin", "http://127.0.0.1:1000/start", "PUT", true, 302, "http://localhost:1000/", false,
       "", "", false, false, "redirect to another origin with the request body refused: http://localhost:1000"},
      {"307 with body to https on the same host", "http://127.0.0.1:1000/start", "POST", true, 307,
       "https://127.0.0.1:1000/", false, "", "", false, false,
       "redirect to another origin with the request body refused: https://127.0.0.1:1000"},
      {"back home with the body", "http://127.0.0.1:2000/step", "POST", true, 307, "http://127.0.0.1:1000/end", false,
       "http://127.0.0.1:1000/end", "POST", true, true, ""},
      {"https to http", "https://127.0.0.1:1000/start", "GET", false, 302, "http://127.0.0.1:1000/", false, "", "",
       false, false, "redirect from https to plain http refused: http://127.0.0.1:1000"},
      {"https to http, allowed or not", "https://a.example/start", "GET", false, 301, "HTTP://a.example/", true, "",
       "", false, false, "redirect from https to plain http refused: http://a.example:80"},
      {"http to https", "http://127.0.0.1:1000/start", "GET", false, 301, "https://a.example/", false,
       "https://a.example/", "GET", false, false, ""},
      {"http to another host", "http://127.0.0.1:1000/start", "GET", false, 302, "http://10.0.0.1/", false, "", "",
       false, false, "redirect to plain http refused: http://10.0.0.1:80 is not this machine (localhost, "
                     "127.0.0.0/8, ::1)"},
      {"http to another host, allowed", "http://127.0.0.1:1000/start", "GET", false, 302, "http://10.0.0.1/", true,
       "http://10.0.0.1/", "GET", false, false, ""},
      {"other scheme", "http://127.0.0.1:1000/start", "GET", false, 302, "ftp://127.0.0.1/f", false, "", "", false,
       false, "redirect to an unsupported URL: ftp://127.0.0.1/f"},
      {"custom scheme", "http://127.0.0.1:1000/start", "GET", false, 302, "wistmoor-auth://callback?code=1", false,
       "", "", false, false, "redirect to an unsupported URL: wistmoor-auth://callback?code=1"},
      {"unreadable", "http://127.0.0.1:1000/start", "GET", false, 302, "http://[::1/", false, "", "", false, false,
       "redirect to an unsupported URL: http://[::1/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RedirectHop hop = nextRedirectHop(first, c.current, c.method, c.hasBody, c.status, c.location, c.allowHttp);
    EXPECT_EQ(hop.refusal, c.refusal);
    // In a refused row the other expected values are fillers and are not compared; an empty
    // refusal means that the hop is taken.
    if (!*c.refusal) {
      EXPECT_EQ(hop.url, c.url);
      EXPECT_EQ(hop.method, c.methodThere);
      EXPECT_EQ(hop.keepsBody, c.keepsBody);
      EXPECT_EQ(hop.sameOrigin, c.sameOrigin);
    }
  }
}

TEST(HttpHeaderLine, LinesOfAReplyHead) {
  using K = HeaderLine::Kind;
  struct Case {
    // A line ending alone marks the end of the head, with or without the CR, but text with no
    // characters at all is Other.
    std::string line;
    K kind;
    const char* name;
    const char* value;
  } cases[] = {
      {"HTTP/1.1 307 Temporary Redirect\r\n", K::Status, "", ""},
      {"HTTP/2 200\r\n", K::Status, "", ""},
      {"\r\n", K::End, "", ""},
      {"\n", K::End, "", ""},
      {"Location: /next\r\n", K::Field, "Location", "/next"},
      {"location:\t http://h/a:b \t\r\n", K::Field, "location", "http://h/a:b"},
      {"X-Empty:\r\n", K::Field, "X-Empty", ""},
      {" Folded: value\n", K::Field, "Folded", "value"},
      {"no colon here\r\n", K::Other, "", ""},
      {"", K::Other, "", ""},
  };
  for (const Case& c : cases) {
    const HeaderLine parsed = parseHeaderLine(c.line);
    EXPECT_EQ(parsed.kind, c.kind) << c.line;
    // Name and value are compared for the other kinds too: they must be empty there.
    EXPECT_EQ(parsed.field.name, c.name) << c.line;
    EXPECT_EQ(parsed.field.value, c.value) << c.line;
  }
}

}  // namespace
}  // namespace wistmoor
