#include "app/linux/keyring/keyring_unlock_watcher.h"

#include <libsecret/secret.h>

#include <utility>

namespace wistmoor {

struct KeyringUnlockWatcher::State {
  State(std::chrono::seconds within, std::function<void()> onUnlocked)
      : lookupWithin(within), unlocked(std::move(onUnlocked)) {}

  std::chrono::seconds lookupWithin;
  std::function<void()> unlocked;

  // A lookup of the default collection, with its own cancellation and
  // deadline. Its steps get this, not the watcher, so that a step that
  // comes after the watcher is gone (which cancels it) touches nothing else.
  struct Lookup {
    State* owner;
    GCancellable* cancellable = g_cancellable_new();
    GSource* deadline;

    Lookup(State* state, std::chrono::seconds within)
        : owner(state), deadline(g_timeout_source_new_seconds(static_cast<guint>(within.count()))) {
      g_source_set_callback(
          deadline,
          [](gpointer data) {
            g_cancellable_cancel(static_cast<GCancellable*>(data));
            return G_SOURCE_REMOVE;
          },
          cancellable, nullptr);
      g_source_attach(deadline, nullptr);
    }
    ~Lookup() {
      g_source_destroy(deadline);
      g_source_unref(deadline);
      g_object_unref(cancellable);
    }
  };

  // Main thread only: the locked collection being watched, and the handler
  // of its "locked" property's changes; the lookup under way, if any.
  SecretCollection* watched = nullptr;
  gulong handler = 0;
  Lookup* lookup = nullptr;

  ~State() {
    if (lookup) {
      lookup->owner = nullptr;
      g_cancellable_cancel(lookup->cancellable);
    }
    stopWatching();
  }

  void stopWatching() {
    if (!watched) return;
    g_signal_handler_disconnect(watched, handler);
    g_clear_object(&watched);
  }

  // What the unlock request returns does not matter: the change of the
  // property does.
  void watch() {
    if (watched || lookup) return;
    lookup = new Lookup(this, lookupWithin);
    secret_service_get(SECRET_SERVICE_NONE, lookup->cancellable, &State::onService, lookup);
  }

  // The lookup's steps; one that failed or ran out of time ends the watch.
  static void onService(GObject*, GAsyncResult* result, gpointer data) {
    auto* step = static_cast<Lookup*>(data);
    SecretService* service = secret_service_get_finish(result, nullptr);
    if (!service || !step->owner) {
      if (service) g_object_unref(service);
      return finish(step, nullptr);
    }
    secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, step->cancellable,
                                &State::onCollection, step);
    g_object_unref(service);
  }

  static void onCollection(GObject*, GAsyncResult* result, gpointer data) {
    finish(static_cast<Lookup*>(data), secret_collection_for_alias_finish(result, nullptr));
  }

  static void finish(Lookup* step, SecretCollection* collection) {
    State* self = step->owner;
    delete step;
    if (!self) {
      if (collection) g_object_unref(collection);
      return;
    }
    self->lookup = nullptr;
    self->lookedUp(collection);
  }

  void lookedUp(SecretCollection* collection) {
    if (!collection || !secret_collection_get_locked(collection)) {
      if (collection) g_object_unref(collection);
      unlocked();  // unlocked in the meantime, or the keyring failed
      return;
    }
    watched = collection;
    handler = g_signal_connect(watched, "notify::locked", G_CALLBACK(&State::onLockedChanged), this);
    GList* objects = g_list_append(nullptr, watched);
    secret_service_unlock(secret_collection_get_service(watched), objects, nullptr, nullptr, nullptr);
    g_list_free(objects);
  }

  static void onLockedChanged(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (!self->watched || secret_collection_get_locked(self->watched)) return;
    self->stopWatching();
    self->unlocked();
  }
};

KeyringUnlockWatcher::KeyringUnlockWatcher(std::chrono::seconds lookupWithin, std::function<void()> unlocked)
    : state_(std::make_unique<State>(lookupWithin, std::move(unlocked))) {}

KeyringUnlockWatcher::~KeyringUnlockWatcher() = default;

// At once when called on the main thread, where the collection's property
// changes are delivered.
void KeyringUnlockWatcher::watchFromMainThread() {
  g_main_context_invoke(
      nullptr,
      [](gpointer data) {
        static_cast<State*>(data)->watch();
        return G_SOURCE_REMOVE;
      },
      state_.get());
}

}  // namespace wistmoor
