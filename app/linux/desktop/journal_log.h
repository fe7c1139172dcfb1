// The system log of the health-check lines: the systemd journal, with the
// program's identifier and fields naming the subsystem and the category, at
// notice priority (the level between informational and warning). Where no
// journal is reachable (a container, another init system), the same line
// goes to standard error.
//
//   journalctl --user -t WistmoorAuth CATEGORY=HealthCheck
#pragma once

#include <mutex>
#include <string>

#include "app/core/shared/line_log.h"

namespace wistmoor {

class JournalLog final : public LineLog {
 public:
  JournalLog(std::string identifier, std::string subsystem, std::string category);
  // One journal entry per line; safe from any thread.
  void writeLine(std::string_view line) override;

 private:
  const std::string identifierField_, subsystemField_, categoryField_;
  std::mutex stderrMutex_;
};

}  // namespace wistmoor
