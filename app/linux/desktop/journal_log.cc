#include "app/linux/desktop/journal_log.h"

#include <sys/uio.h>
#include <unistd.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <cstdio>

namespace wistmoor {

namespace {

iovec field(const std::string& text) { return {const_cast<char*>(text.data()), text.size()}; }

// sd_journal_sendv reports success when no journal listens (it drops the
// entry on purpose), so whether one listens is asked of its socket.
bool journalListens() { return ::access("/run/systemd/journal/socket", W_OK) == 0; }

}  // namespace

JournalLog::JournalLog(std::string identifier, std::string subsystem, std::string category)
    : identifierField_("SYSLOG_IDENTIFIER=" + identifier),
      subsystemField_("SUBSYSTEM=" + subsystem),
      categoryField_("CATEGORY=" + category) {}

void JournalLog::writeLine(std::string_view line) {
  // Fields go out as they are, without printf formatting: a "%" in a reply
  // body stays a "%".
  const std::string message = "MESSAGE=" + std::string(line);
  static const std::string priority = "PRIORITY=" + std::to_string(LOG_NOTICE);
  iovec fields[] = {field(message), field(priority), field(identifierField_), field(subsystemField_),
                    field(categoryField_)};
  if (journalListens() && sd_journal_sendv(fields, sizeof fields / sizeof fields[0]) >= 0) return;

  std::lock_guard lock(stderrMutex_);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace wistmoor
