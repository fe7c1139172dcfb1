/*
 * Parses a URL strictly and hands it to the desktop, returning false when either step refuses it.
 */
#include "app/linux/desktop/desktop_browser.h"

#include <QDesktopServices>
#include <QUrl>

namespace wistmoor {

bool DesktopBrowser::openUrl(const std::string& url) {
  QUrl parsed = QUrl::fromEncoded(QByteArray::fromStdString(url), QUrl::StrictMode);
  if (!parsed.isValid()) return false;
  return QDesktopServices::openUrl(parsed);
}

}  // namespace wistmoor
