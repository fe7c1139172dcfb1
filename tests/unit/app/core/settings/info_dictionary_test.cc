/*
 * Checks how InfoDictionary turns a JSON file into the issuer and server settings, and which plain
 * http addresses it refuses. The fixture gives each test its own directory and a path at which no
 * file exists yet; a test writes the file, then asks the dictionary, which reads it again on each
 * use. The last test goes through the built application instead and checks its exit status and
 * error output.
 */
#include "app/core/settings/info_dictionary.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "tests/support/child_process.h"

namespace wistmoor {
namespace {

class InfoDictionaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name are both part of the directory's name, so tests running
    // at the same time in separate processes do not overwrite each other's file.
    dir = std::filesystem::temp_directory_path() /
          ("app-info-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    path = dir / "info.json";
  }
  // The environment belongs to the whole process, so a variable left set would carry over into
  // later tests.
  void TearDown() override {
    ::unsetenv("WISTMOOR_AUTH_INFO");
    std::filesystem::remove_all(dir);
  }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the next read. Opening it this way also discards what the file held before.
  void write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  std::filesystem::path dir, path;
};

TEST_F(InfoDictionaryTest, ValuesCountOnlyAsJsonStrings) {
  struct Case {
    const char* name;
    std::string file;  // empty: no file
    std::string issuer, server;
  } cases[] = {
      {"no file", "", std::string(kDefaultKeycloakIssuer), std::string(kDefaultMcpServerUrl)},
      {"strings", R"({"KEYCLOAK_ISSUER":"http://127.0.0.1:9/realms/r","MCP_SERVER_URL":"http://127.0.0.1:8"})",
       "http://127.0.0.1:9/realms/r", "http://127.0.0.1:8"},
      {"empty string is used", R"({"KEYCLOAK_ISSUER":"","MCP_SERVER_URL":"not a url"})", "", "not a url"},
      {"wrong types", R"({"KEYCLOAK_ISSUER":42,"MCP_SERVER_URL":null})", std::string(kDefaultKeycloakIssuer),
       std::string(kDefaultMcpServerUrl)},
      {"not an object", R"(["KEYCLOAK_ISSUER","x"])", std::string(kDefaultKeycloakIssuer),
       std::string(kDefaultMcpServerUrl)},
      {"malformed", R"({"KEYCLOAK_ISSUER":"x")", std::string(kDefaultKeycloakIssuer),
       std::string(kDefaultMcpServerUrl)},
  };
  // One object serves all the cases and is built before any file exists, so a value kept from an
  // earlier read would show up as a wrong result in a later case.
  InfoDictionary info(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the case that writes no file would see whatever an earlier run of the loop had
    // left.
    std::filesystem::remove(path);
    if (!c.file.empty()) write(c.file);
    EXPECT_EQ(info.keycloakIssuer(), c.issuer);
    EXPECT_EQ(info.mcpServerUrl(), c.server);
  }
}

TEST_F(InfoDictionaryTest, EnvironmentNamesTheFileAndItIsReadOnEveryUse) {
  ::setenv("WISTMOOR_AUTH_INFO", path.c_str(), 1);
  // Built without a path, so it takes the one from the environment; the variable is therefore set
  // first, while the file itself may follow later.
  InfoDictionary info;
  write(R"({"MCP_SERVER_URL":"http://127.0.0.1:1"})");
  EXPECT_EQ(info.mcpServerUrl(), "http://127.0.0.1:1");
  write(R"({"MCP_SERVER_URL":"http://127.0.0.1:2"})");
  EXPECT_EQ(info.mcpServerUrl(), "http://127.0.0.1:2");
  EXPECT_EQ(info.string("MISSING"), std::nullopt);
}

TEST_F(InfoDictionaryTest, PlainHttpToAnotherHostIsRefusedNamingTheSetting) {
  const std::string tail =
      ": plain http goes only to this machine (localhost, 127.0.0.0/8, ::1); use https, or \"ALLOW_HTTP\": \"true\" "
      "in the info file on a trusted network";
  struct Case {
    const char* name;
    std::string file;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"built-in https", "", ""},
      {"dev stack", R"({"KEYCLOAK_ISSUER":"http://127.0.0.1:9/realms/r","MCP_SERVER_URL":"http://localhost:8"})", ""},
      {"issuer elsewhere", R"({"KEYCLOAK_ISSUER":"http://auth.corp/realms/r"})",
       "KEYCLOAK_ISSUER \"http://auth.corp:80\"" + tail},
      {"server elsewhere", R"({"MCP_SERVER_URL":"http://10.1.2.3:8080"})", "MCP_SERVER_URL \"http://10.1.2.3:8080\"" + tail},
      {"both: the issuer first", R"({"KEYCLOAK_ISSUER":"http://a","MCP_SERVER_URL":"http://b"})",
       "KEYCLOAK_ISSUER \"http://a:80\"" + tail},
      {"allowed", R"({"KEYCLOAK_ISSUER":"http://a","MCP_SERVER_URL":"http://b","ALLOW_HTTP":"true"})", ""},
      {"only the string true allows", R"({"MCP_SERVER_URL":"http://b","ALLOW_HTTP":true})",
       "MCP_SERVER_URL \"http://b:80\"" + tail},
      {"false does not allow", R"({"MCP_SERVER_URL":"http://b","ALLOW_HTTP":"false"})",
       "MCP_SERVER_URL \"http://b:80\"" + tail},
  };
  InfoDictionary info(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    if (!c.file.empty()) write(c.file);
    // No refusal becomes an empty string here, which is how the cases mark accepted settings.
    EXPECT_EQ(info.plainHttpRefusal().value_or(""), c.refusal);
  }
}

// The launch refuses such settings before it starts anything, and says why.
TEST_F(InfoDictionaryTest, TheAppRefusesToLaunchWithAPlainHttpIssuerElsewhere) {
  write(R"({"KEYCLOAK_ISSUER":"http://10.0.0.1:8080/realms/wistmoor"})");
  const char* bin = std::getenv("WISTMOOR_BIN_DIR");
  // env sets the variables for the child process only. Qt's offscreen platform lets the
  // application start on a machine without a display.
  const auto run = test::runCommand(
      {"env", "WISTMOOR_AUTH_INFO=" + path.string(), "QT_QPA_PLATFORM=offscreen", std::string(bin ? bin : "bin") + "/WistmoorAuth"});
  // The exact status and the complete error text are compared, so any further output on that
  // stream would fail the test too.
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "WistmoorAuth: KEYCLOAK_ISSUER \"http://10.0.0.1:8080\": plain http goes only to this machine "
                     "(localhost, 127.0.0.0/8, ::1); use https, or \"ALLOW_HTTP\": \"true\" in the info file on a "
                     "trusted network\n");
}

}  // namespace
}  // namespace wistmoor
