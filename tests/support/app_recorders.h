// Small recording implementations of the platform seams, for unit tests of
// the sign-in and push logic.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/shared/line_log.h"
#include "app/platform/browser.h"
#include "app/platform/event_loop.h"
#include "app/platform/notifier.h"
#include "app/platform/remote_notification_registrar.h"
#include "app/platform/status_item.h"

namespace wistmoor::test {

// Lines may come from background threads, hence the lock. Each view is copied into a string, since
// the caller's buffer may not outlive the call.
class RecordingLog final : public LineLog {
 public:
  void writeLine(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  // Returns a copy, so a test can walk it while other threads go on writing.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The URL is kept even when opens is false and the caller is told that opening failed. There is no
// lock, so calls and reads must not overlap.
class RecordingBrowser final : public Browser {
 public:
  bool openUrl(const std::string& url) override {
    opened.push_back(url);
    return opens;
  }
  bool opens = true;
  std::vector<std::string> opened;
};

// Records notifications with whether they were added on the main thread.
class RecordingNotifier final : public Notifier {
 public:
  // Keeps a reference to the loop, which must outlive this notifier.
  explicit RecordingNotifier(const EventLoop& loop) : loop_(loop) {}

  void requestAuthorization(AuthorizationHandler handler) override {
    ++authorizationRequests;
    // Answers before returning, on the caller's thread, and a refusal carries no error either.
    handler(granted, std::nullopt);
  }
  void add(const LocalNotification& notification) override {
    std::lock_guard lock(mutex_);
    // Both lists grow under one lock, so addedOnMain[i] belongs to added[i].
    added.push_back(notification);
    addedOnMain.push_back(loop_.isMainThread());
  }
  void remove(const std::string& identifier) override {
    std::lock_guard lock(mutex_);
    removed.push_back(identifier);
  }

  bool granted = true;
  int authorizationRequests = 0;
  // These are read without the lock, so let background work end before looking at them.
  std::vector<LocalNotification> added;
  std::vector<bool> addedOnMain;
  std::vector<std::string> removed;

 private:
  const EventLoop& loop_;
  std::mutex mutex_;
};

// Hands out the device token it is given, as a platform push service would.
class FeedingRegistrar final : public RemoteNotificationRegistrar {
 public:
  // The handler hears the outcome before this call returns, so it must be ready for callbacks by
  // then.
  void registerForRemoteNotifications(RemoteNotificationHandler& handler) override {
    ++registrations;
    if (deviceToken)
      handler.didRegisterForRemoteNotifications(*deviceToken);
    else
      handler.didFailToRegisterForRemoteNotifications(Error{"no push service"});
  }

  // Unset means registration fails; once set, each later registration succeeds with these bytes.
  std::optional<std::vector<std::uint8_t>> deviceToken;
  int registrations = 0;
};

// Keeps every menu it is shown and every quit request.
class RecordingStatusItem final : public StatusItem {
 public:
  bool setIcon(const std::string& name) override {
    icons.push_back(name);
    return true;
  }
  void attachMenu(ActionHandler handler) override {
    ++attachments;
    // Kept so a test can play the user's click. Attaching again replaces the handler and raises
    // the count.
    click = std::move(handler);
  }
  void showMenu(const MenuRows& rows) override { menus.push_back(rows); }
  // Only counts, so the caller carries on after asking to quit and a test can check what it does
  // next.
  void terminate() override { ++terminations; }

  std::vector<std::string> icons;
  int attachments = 0;
  ActionHandler click;
  std::vector<MenuRows> menus;
  int terminations = 0;
};

}  // namespace wistmoor::test
