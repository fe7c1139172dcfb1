// WistmoorAuth itself in the tray tests: the remote side it talks to, its
// access token in the session's keyring, its start on the session's
// display, and the desktop's URL handler replaced by a recorder.
#pragma once

#include "tests/support/tray_panel.h"

namespace wistmoor::test {

// The remote side for WistmoorAuth itself: an MCP server whose handshake
// succeeds, or answers 502 while failing is set, and the statistics.
class AppRemote {
 public:
  AppRemote() {
    server.http().Post(R"(/+mcp)", [this](const httplib::Request& req, httplib::Response& res) {
      if (failing) {
        res.status = 502;
        res.set_content("Bad Gateway", "text/html");
        return;
      }
      auto message = nlohmann::json::parse(req.body, nullptr, false);
      if (message.is_object() && message.value("method", "") == "initialize") {
        res.set_content(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26"}})", "application/json");
      } else {
        res.status = 202;
      }
    });
    server.http().Get(R"(/+api/stats)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"articles":{"topics":8,"projects":3},"skills":{"total":5},"news":{"latest_date":"2025-07-30"}})",
                      "application/json");
    });
  }

  std::atomic<bool> failing{false};
  test::ScriptedServer server;
};

inline const std::string kTokenService = "com.zornik.wistmoor-auth";
inline const std::string kAccessAccount = kTokenService + ".access_token";

// An unsigned access token for the user, valid for a day.
inline std::string tokenFor(const std::string& email) {
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
      (std::chrono::system_clock::now() + std::chrono::hours(24)).time_since_epoch());
  nlohmann::json claims = {{"email", email}, {"sub", "user-1"}, {"exp", exp.count()}};
  return encodeBase64Url(R"({"alg":"RS256","typ":"JWT"})") + "." + encodeBase64Url(claims.dump()) + ".signature";
}

// Stored where WistmoorAuth looks.
inline bool storeTokenFor(const std::string& email) { return test::storeSecret(kTokenService, kAccessAccount, tokenFor(email)); }

inline std::unique_ptr<test::ChildProcess> startApp(const AppRemote& remote) {
  auto info = std::filesystem::path(std::getenv("HOME")) / "tray-app-info.json";
  std::ofstream(info) << nlohmann::json{{"KEYCLOAK_ISSUER", remote.server.url("/realms/wistmoor")},
                                        {"MCP_SERVER_URL", remote.server.url()}}
                             .dump();
  auto env = desktopEnv();
  env.push_back("WISTMOOR_AUTH_INFO=" + info.string());
  return std::make_unique<test::ChildProcess>(
      std::vector<std::string>{std::string(std::getenv("WISTMOOR_BIN_DIR")) + "/WistmoorAuth"}, env);
}

// The header and the server row as the panel shows them; empty when the
// menu does not answer.
inline std::pair<std::string, std::string> headerAndServerRow(const QString& service) {
  std::pair<std::string, std::string> shown;
  for (const LayoutItem& item : layoutOf(service)) {
    std::string label = shownLabel(item);
    if (shown.first.empty()) shown.first = label;
    if (label.starts_with("  MCP Server")) shown.second = label;
  }
  return shown;
}

// Makes a recording program the desktop's handler of http and https URLs
// (xdg-open as on GNOME); returns the file where it writes each URL.
inline std::filesystem::path recordOpenedUrls() {
  auto dir = std::filesystem::path(std::getenv("HOME")) / "opened-urls";
  std::filesystem::create_directories(dir);
  auto opened = dir / "opened.txt";
  std::filesystem::remove(opened);
  auto recorder = dir / "record-url";
  std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  ::chmod(recorder.c_str(), 0755);
  auto applications = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "applications";
  std::filesystem::create_directories(applications);
  std::ofstream(applications / "url-recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=URL recorder\nExec=" << recorder.string()
      << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n";
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  for (const char* scheme : {"x-scheme-handler/https", "x-scheme-handler/http"})
    EXPECT_EQ(test::runCommand({"xdg-mime", "default", "url-recorder.desktop", scheme}).status, 0);
  return opened;
}

inline std::vector<std::string> readLines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace wistmoor::test
