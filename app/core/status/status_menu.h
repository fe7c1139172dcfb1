// The status menu's rows as a pure function of what the menu shows: whether
// a token is stored, its expiry and the user's name, whether the server
// accepted the token at the last check, and the dashboard figures. Equal
// inputs give equal rows; nothing of an earlier menu survives a rebuild.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/core/server/knowledge_stats.h"
#include "app/platform/menu_row.h"

namespace wistmoor {

struct StatusMenuState {
  bool signedIn = false;
  // Read only when signed in.
  bool expired = false;
  std::optional<std::string> displayName;
  // Absent while no health-check result is known.
  std::optional<bool> mcpServerReachable;
  std::optional<KnowledgeStats> stats;
};

// The tray item's title; the menu's header starts with it.
inline constexpr char kStatusItemTitle[] = "Wistmoor";

MenuRows buildStatusMenu(const StatusMenuState& state);

// The tray item's tool tip text under its title: the rows that tell the
// sign-in state, as read (MenuRow::readableText), one a line, for example
// "Wistmoor — Mei\n已登入\nMCP Server 連線正常", or "登入 Zornik 帳號…"
// while signed out.
std::string toolTipText(const MenuRows& rows);

// The row builders, each appending to the rows.
void addSectionHeader(MenuRows& rows, std::string_view text);
void addStatRow(MenuRows& rows, std::string_view symbol, std::string_view label, std::string_view value,
                ColorRole valueColor);
void addDashboard(MenuRows& rows, const std::optional<KnowledgeStats>& stats);

}  // namespace wistmoor
