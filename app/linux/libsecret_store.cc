#include "app/linux/libsecret_store.h"

#include <libsecret/secret.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace wistmoor {

namespace {

// SECRET_SCHEMA_DONT_MATCH_NAME: match by the two attributes only, whatever
// schema name (if any) the writer recorded.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.zornik.wistmoor-auth.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

Error takeError(GError* error, const char* context) {
  std::string text = std::string(context) + ": " + (error && error->message ? error->message : "unknown error");
  if (error) g_error_free(error);
  return Error{text};
}

// The process's shared connection to the Secret Service, with a transfer
// session open.
SecretService* connectService(GError** error) {
  return secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error);
}

// Every item with the service and account, locked or not, with the secrets
// of the unlocked ones. Never unlocks, so never prompts.
GList* searchItems(const std::string& serviceName, const std::string& account, GError** error) {
  SecretService* service = connectService(error);
  if (!service) return nullptr;
  GHashTable* attributes = secret_attributes_build(schema(), "service", serviceName.c_str(), "account",
                                                   account.c_str(), nullptr);
  GList* items = secret_service_search_sync(
      service, schema(), attributes, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
      nullptr, error);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  return items;
}

// The default collection when it is locked; otherwise null. Reads a
// property, which never prompts.
SecretCollection* lockedDefaultCollection() {
  SecretService* service = connectService(nullptr);
  if (!service) return nullptr;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
  g_object_unref(service);
  if (collection && !secret_collection_get_locked(collection)) g_clear_object(&collection);
  return collection;
}

// Deletes the unlocked items with the service and account, except the one
// at `keep` (an object path) when given. A locked one stays, since deleting
// it would ask to unlock first; `lockedLeft` tells.
Status deleteUnlocked(const std::string& service, const std::string& account, bool* lockedLeft = nullptr,
                      const std::string& keep = {}) {
  GError* error = nullptr;
  GList* items = searchItems(service, account, &error);
  if (error) return takeError(error, "remove secret");
  for (GList* i = items; i && !error; i = i->next) {
    auto* item = static_cast<::SecretItem*>(i->data);
    if (!keep.empty() && keep == g_dbus_proxy_get_object_path(G_DBUS_PROXY(item))) continue;
    if (!secret_item_get_locked(item)) {
      secret_item_delete_sync(item, nullptr, &error);
    } else if (lockedLeft) {
      *lockedLeft = true;
    }
  }
  g_list_free_full(items, g_object_unref);
  if (error) return takeError(error, "remove secret");
  return {};
}

// CreateItem with replace set: the item of the default collection with the
// same attributes keeps its object and gets the new secret and label in one
// call, so a reader never finds it missing. Items with this service and
// account but other attributes (written by another program) would still be
// found by a lookup and are removed after.
Status storeNow(const SecretItem& item) {
  GError* error = nullptr;
  SecretService* service = connectService(&error);
  if (!service) return takeError(error, "store secret");
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  g_object_unref(service);
  if (!collection) {
    if (error) return takeError(error, "store secret");
    return Error{"store secret: the keyring has no default collection"};
  }
  GHashTable* attributes = secret_attributes_build(schema(), "service", item.service.c_str(), "account",
                                                   item.account.c_str(), nullptr);
  // Stored as bytes with a length, so the data needs no terminator.
  SecretValue* value = secret_value_new(item.data.data(), static_cast<gssize>(item.data.size()), "text/plain");
  ::SecretItem* stored = secret_item_create_sync(collection, schema(), attributes, item.label.c_str(), value,
                                                 SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
  secret_value_unref(value);
  g_hash_table_unref(attributes);
  g_object_unref(collection);
  if (!stored) return takeError(error, "store secret");
  std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(stored));
  g_object_unref(stored);
  return deleteUnlocked(item.service, item.account, nullptr, path);
}

}  // namespace

struct LibsecretStore::Impl {
  explicit Impl(Runner run) : runBlocking(std::move(run)) {
    if (!runBlocking) runBlocking = [](const std::function<void()>& task) { task(); };
  }

  Runner runBlocking;
  // What waits for the unlock, written from any thread: by service and
  // account, an item added while the collection was locked, or nothing for
  // a locked item to remove; and the callers to tell.
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::optional<SecretItem>> waiting;
  std::vector<std::function<void()>> whenUnlocked;
  // Main thread only: the locked collection being watched, and the handler
  // of its "locked" property's changes; whether it is being looked up; and
  // the lookup's cancellation, so that none of its steps reaches a store
  // that is gone.
  SecretCollection* watched = nullptr;
  gulong handler = 0;
  bool lookingUp = false;
  GCancellable* cancellable = g_cancellable_new();

  ~Impl() {
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    stopWatching();
  }

  void stopWatching() {
    if (!watched) return;
    g_signal_handler_disconnect(watched, handler);
    g_clear_object(&watched);
  }

  // Runs watch() on the main thread (at once when called there), where the
  // collection's property changes are delivered.
  void watchFromMainThread() {
    g_main_context_invoke(
        nullptr,
        [](gpointer data) {
          static_cast<Impl*>(data)->watch();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // Looks up the default collection without waiting on the keyring (the
  // main loop goes on meanwhile), then asks the desktop to unlock it. What
  // that request returns does not matter: the change of the property does,
  // whoever unlocked it.
  void watch() {
    if (watched || lookingUp) return;
    lookingUp = true;
    secret_service_get(SECRET_SERVICE_NONE, cancellable, &Impl::onService, this);
  }

  // The lookup's steps. A cancelled one comes after the store is gone and
  // touches nothing; a failed one counts as unlocked, so that the callers
  // are told and the waiting writes are tried (and fail in the open).
  static void onService(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    SecretService* service = secret_service_get_finish(result, &error);
    if (cancelled(error)) return;
    auto* self = static_cast<Impl*>(data);
    if (!service) return self->lookedUp(nullptr);
    secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, self->cancellable,
                                &Impl::onCollection, self);
    g_object_unref(service);
  }

  static void onCollection(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    SecretCollection* collection = secret_collection_for_alias_finish(result, &error);
    if (cancelled(error)) return;
    static_cast<Impl*>(data)->lookedUp(collection);
  }

  static bool cancelled(GError* error) {
    bool was = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error) g_error_free(error);
    return was;
  }

  void lookedUp(SecretCollection* collection) {
    lookingUp = false;
    if (!collection || !secret_collection_get_locked(collection)) {
      if (collection) g_object_unref(collection);
      onUnlocked();  // unlocked in the meantime
      return;
    }
    watched = collection;
    handler = g_signal_connect(watched, "notify::locked", G_CALLBACK(&Impl::onLockedChanged), this);
    GList* objects = g_list_append(nullptr, watched);
    secret_service_unlock(secret_collection_get_service(watched), objects, nullptr, nullptr, nullptr);
    g_list_free(objects);
  }

  static void onLockedChanged(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->watched || secret_collection_get_locked(self->watched)) return;
    self->stopWatching();
    self->onUnlocked();
  }

  // Stores and removes what waited, then tells the callers, through the
  // runner: each of those is a keyring call.
  void onUnlocked() {
    decltype(waiting) items;
    decltype(whenUnlocked) callbacks;
    {
      std::lock_guard lock(mutex);
      items = std::exchange(waiting, {});
      callbacks = std::exchange(whenUnlocked, {});
    }
    runBlocking([items = std::move(items), callbacks = std::move(callbacks)] {
      for (const auto& [key, item] : items) {
        if (item) {
          storeNow(*item);
        } else {
          deleteUnlocked(key.first, key.second);
        }
      }
      for (const auto& unlocked : callbacks) {
        if (unlocked) unlocked();
      }
    });
  }
};

LibsecretStore::LibsecretStore(Runner runBlocking) : impl_(std::make_unique<Impl>(std::move(runBlocking))) {}
LibsecretStore::~LibsecretStore() = default;

Status LibsecretStore::remove(const std::string& service, const std::string& account) {
  bool lockedLeft = false;
  Status removed = deleteUnlocked(service, account, &lockedLeft);
  {
    std::lock_guard lock(impl_->mutex);
    impl_->waiting.erase({service, account});
    if (lockedLeft) impl_->waiting[{service, account}] = std::nullopt;
  }
  if (lockedLeft) impl_->watchFromMainThread();
  return removed;
}

Status LibsecretStore::replace(const SecretItem& item) {
  if (SecretCollection* locked = lockedDefaultCollection()) {
    g_object_unref(locked);
    {
      std::lock_guard lock(impl_->mutex);
      impl_->waiting[{item.service, item.account}] = item;
    }
    impl_->watchFromMainThread();
    return {};
  }
  return storeNow(item);
}

Result<std::optional<std::string>> LibsecretStore::find(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  GList* items = searchItems(service, account, &error);
  if (error) return takeError(error, "look up secret");
  std::optional<std::string> data;
  for (GList* i = items; i && !data; i = i->next) {
    auto* item = static_cast<::SecretItem*>(i->data);
    if (secret_item_get_locked(item)) continue;  // reads as absent
    if (SecretValue* value = secret_item_get_secret(item)) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      data = std::string(bytes, length);
      secret_value_unref(value);
    }
  }
  g_list_free_full(items, g_object_unref);
  return data;
}

void LibsecretStore::unlockIfLocked(std::function<void()> unlocked) {
  if (SecretCollection* locked = lockedDefaultCollection()) {
    g_object_unref(locked);
    {
      std::lock_guard lock(impl_->mutex);
      impl_->whenUnlocked.push_back(std::move(unlocked));
    }
    impl_->watchFromMainThread();
  }
}

}  // namespace wistmoor
