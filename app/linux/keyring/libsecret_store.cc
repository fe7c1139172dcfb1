#include "app/linux/keyring/libsecret_store.h"

// Writing by the collection's object path (storeIn) is in libsecret's
// unstable part.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "app/linux/keyring/keyring_unlock_watcher.h"
#include "common/secret_size.h"

namespace wistmoor {

namespace {

// The longest the store waits for the keyring to answer, for a whole lookup,
// store or removal. D-Bus alone waits 25 s, and a call that may show a
// prompt (a store, a delete) waits for good.
constexpr guint kAnswerWithinSeconds = 10;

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

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Ref = std::unique_ptr<T, ObjectUnref>;

struct ItemsUnref {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using Items = std::unique_ptr<GList, ItemsUnref>;

// Every keyring call of the process runs in this one GLib context, owned by
// one operation at a time and run until nothing is queued: a D-Bus proxy
// delivers its signals to the context it was made in, and a signal left in
// a context nobody runs keeps that context and its eventfd for good.
// The connection is kept for the next operation; a failed one drops it, so
// that a restarted keyring gets a new one.
std::timed_mutex& keyringLock() {
  static std::timed_mutex lock;
  return lock;
}
GMainContext* keyringContext() {
  static GMainContext* context = g_main_context_new();
  return context;
}
SecretService* keptService = nullptr;  // under keyringLock()

// One lookup, store or removal, on the calling thread. A keyring that does
// not answer within kAnswerWithinSeconds, counted from the start (waiting
// for another operation included), has the operation cancelled.
class KeyringCall {
 public:
  explicit KeyringCall(std::string what) : what_(std::move(what)), cancellable_(g_cancellable_new()) {
    const auto bound = std::chrono::seconds(kAnswerWithinSeconds);
    const auto start = std::chrono::steady_clock::now();
    owner_ = keyringLock().try_lock_until(start + bound);
    if (!owner_) {
      timedOut_ = true;
      return;
    }
    g_main_context_push_thread_default(keyringContext());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + bound -
                                                                            std::chrono::steady_clock::now());
    deadline_ = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(left.count(), 0)));
    g_source_set_callback(deadline_, &KeyringCall::onDeadline, this, nullptr);
    g_source_attach(deadline_, keyringContext());
  }

  ~KeyringCall() {
    if (owner_) {
      g_source_destroy(deadline_);
      g_source_unref(deadline_);
      if (failed_) g_clear_object(&keptService);
      while (g_main_context_iteration(keyringContext(), FALSE)) {
      }
      g_main_context_pop_thread_default(keyringContext());
      keyringLock().unlock();
    }
    g_object_unref(cancellable_);
  }

  KeyringCall(const KeyringCall&) = delete;
  KeyringCall& operator=(const KeyringCall&) = delete;

  // Whether this operation got the keyring's context within its bound; the
  // first step of each operation asks.
  bool owner() const { return owner_; }

  // Starts an asynchronous libsecret call with this operation's cancellable,
  // a callback and its data, and runs the context until the call is done;
  // gives its result for the call's _finish function. A cancelled call is
  // done at once, with an error.
  template <class Start>
  Ref<GAsyncResult> await(Start start) {
    GAsyncResult* result = nullptr;
    start(cancellable_, &KeyringCall::keep, &result);
    while (!result) g_main_context_iteration(keyringContext(), TRUE);
    return Ref<GAsyncResult>(result);
  }

  // The error as this operation's text; one that came of the deadline says so.
  Error fail(GError* error) {
    failed_ = true;
    std::string cause = timedOut_ ? "the keyring did not answer within " + std::to_string(kAnswerWithinSeconds) + " s"
                        : error && error->message ? error->message
                                                  : "unknown error";
    if (error) g_error_free(error);
    return Error{what_ + ": " + cause};
  }
  Error fail(const std::string& cause) const { return Error{what_ + ": " + cause}; }

 private:
  static void keep(GObject*, GAsyncResult* result, gpointer slot) {
    *static_cast<GAsyncResult**>(slot) = G_ASYNC_RESULT(g_object_ref(result));
  }

  static gboolean onDeadline(gpointer data) {
    auto* self = static_cast<KeyringCall*>(data);
    self->timedOut_ = true;
    g_cancellable_cancel(self->cancellable_);
    return G_SOURCE_REMOVE;
  }

  std::string what_;
  GCancellable* cancellable_;
  GSource* deadline_ = nullptr;
  bool owner_ = false;
  bool timedOut_ = false;
  bool failed_ = false;
};

// The kept connection to the Secret Service, opened (with a transfer
// session for secrets) when there is none.
Result<SecretService*> keptConnection(KeyringCall& call) {
  if (!call.owner()) return call.fail(nullptr);
  if (keptService) return keptService;
  auto result = call.await([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
    secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable, done, data);
  });
  GError* error = nullptr;
  keptService = secret_service_open_finish(result.get(), &error);
  if (!keptService) return call.fail(error);
  return keptService;
}

// Every item with the service and account, locked or not, without their
// secrets. Never unlocks, so never prompts.
Result<Items> searchItems(KeyringCall& call, SecretService* service, const std::string& serviceName,
                          const std::string& account) {
  GHashTable* attributes = secret_attributes_build(schema(), "service", serviceName.c_str(), "account",
                                                   account.c_str(), nullptr);
  auto result = call.await([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
    secret_service_search(service, schema(), attributes, SECRET_SEARCH_ALL, cancellable, done, data);
  });
  g_hash_table_unref(attributes);
  GError* error = nullptr;
  Items items(secret_service_search_finish(service, result.get(), &error));
  if (error) return call.fail(error);
  return items;
}

// The default collection's object path and whether it is locked, read
// without a prompt. Its proxy is gone on return: a live SecretCollection
// keeps a GVariant for good for every replace of an item it lists.
struct CollectionState {
  std::string path;
  bool locked = false;
};
Result<CollectionState> defaultCollection(KeyringCall& call, SecretService* service) {
  auto result = call.await([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
    secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, done,
                                data);
  });
  GError* error = nullptr;
  Ref<SecretCollection> collection(secret_collection_for_alias_finish(result.get(), &error));
  if (error) return call.fail(error);
  if (!collection) return call.fail("the keyring has no default collection");
  return CollectionState{g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get())),
                         static_cast<bool>(secret_collection_get_locked(collection.get()))};
}

// Deletes the unlocked items with the service and account, except the one
// at `keep` (an object path) when given. A locked one stays, since deleting
// it would ask to unlock first; `lockedLeft` tells.
Status deleteUnlocked(KeyringCall& call, SecretService* service, const std::string& serviceName,
                      const std::string& account, bool* lockedLeft = nullptr, const std::string& keep = {}) {
  auto items = searchItems(call, service, serviceName, account);
  if (!items.ok()) return items.error();
  for (GList* i = items.value().get(); i; i = i->next) {
    auto* item = static_cast<::SecretItem*>(i->data);
    if (!keep.empty() && keep == g_dbus_proxy_get_object_path(G_DBUS_PROXY(item))) continue;
    if (secret_item_get_locked(item)) {
      if (lockedLeft) *lockedLeft = true;
      continue;
    }
    auto result = call.await([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
      secret_item_delete(item, cancellable, done, data);
    });
    GError* error = nullptr;
    if (!secret_item_delete_finish(item, result.get(), &error)) return call.fail(error);
  }
  return {};
}

// Replaces the item in place in one call, so that a reader never finds it
// missing, then removes other programs' items with this service and
// account, which a lookup would find too. It goes by the collection's path,
// so that no collection proxy hears the keyring (see defaultCollection()),
// with the attributes libsecret sends, schema name included, so that items
// written before are replaced.
Status storeIn(KeyringCall& call, SecretService* service, const std::string& collectionPath,
               const SecretItem& item) {
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "service", item.service.c_str());
  g_variant_builder_add(&attributes, "{ss}", "account", item.account.c_str());
  g_variant_builder_add(&attributes, "{ss}", "xdg:schema", schema()->name);
  GHashTable* properties =
      g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(g_variant_unref));
  g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                      g_variant_ref_sink(g_variant_new_string(item.label.c_str())));
  g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                      g_variant_ref_sink(g_variant_builder_end(&attributes)));
  // Stored as bytes with a length, so the data needs no terminator.
  SecretValue* value = secret_value_new(item.data.data(), static_cast<gssize>(item.data.size()), "text/plain");
  auto result = call.await([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
    secret_service_create_item_dbus_path(service, collectionPath.c_str(), properties, value,
                                         SECRET_ITEM_CREATE_REPLACE, cancellable, done, data);
  });
  secret_value_unref(value);
  g_hash_table_unref(properties);
  GError* error = nullptr;
  gchar* stored = secret_service_create_item_dbus_path_finish(service, result.get(), &error);
  if (!stored) return call.fail(error);
  std::string path = stored;
  g_free(stored);
  return deleteUnlocked(call, service, item.service, item.account, nullptr, path);
}

Status refuseOversized(const SecretItem& item) {
  if (item.data.size() <= kMaxSecretBytes) return {};
  return Error{"store secret: the value is " + std::to_string(item.data.size()) + " bytes, more than the " +
               std::to_string(kMaxSecretBytes) + " a token may have"};
}

// Stores the item, or, when the default collection is locked, does not
// and sets `locked`.
Status storeUnlessLocked(const SecretItem& item, bool* locked) {
  KeyringCall call("store secret");
  auto connection = keptConnection(call);
  if (!connection.ok()) return connection.error();
  auto collection = defaultCollection(call, connection.value());
  if (!collection.ok()) return collection.error();
  if (locked && collection.value().locked) {
    *locked = true;
    return {};
  }
  return storeIn(call, connection.value(), collection.value().path, item);
}

Status storeNow(const SecretItem& item) { return storeUnlessLocked(item, nullptr); }

Status removeNow(const std::string& serviceName, const std::string& account, bool* lockedLeft = nullptr) {
  KeyringCall call("remove secret");
  auto connection = keptConnection(call);
  if (!connection.ok()) return connection.error();
  return deleteUnlocked(call, connection.value(), serviceName, account, lockedLeft);
}

// Whether the default collection is locked; false when that cannot be told.
bool defaultCollectionLocked() {
  KeyringCall call("look up the keyring");
  auto connection = keptConnection(call);
  if (!connection.ok()) return false;
  auto collection = defaultCollection(call, connection.value());
  return collection.ok() && collection.value().locked;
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
  // Declared last, so that it goes first: no unlock reaches a store half gone.
  KeyringUnlockWatcher watcher{std::chrono::seconds(kAnswerWithinSeconds), [this] { onUnlocked(); }};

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
          removeNow(key.first, key.second);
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
  Status removed = removeNow(service, account, &lockedLeft);
  {
    std::lock_guard lock(impl_->mutex);
    impl_->waiting.erase({service, account});
    if (lockedLeft) impl_->waiting[{service, account}] = std::nullopt;
  }
  if (lockedLeft) impl_->watcher.watchFromMainThread();
  return removed;
}

Status LibsecretStore::replace(const SecretItem& item) {
  if (Status refused = refuseOversized(item); !refused) return refused;
  bool locked = false;
  Status stored = storeUnlessLocked(item, &locked);
  if (!locked) return stored;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->waiting[{item.service, item.account}] = item;
  }
  impl_->watcher.watchFromMainThread();
  return {};
}

Result<std::optional<std::string>> LibsecretStore::find(const std::string& serviceName, const std::string& account) {
  KeyringCall call("look up secret");
  auto connection = keptConnection(call);
  if (!connection.ok()) return connection.error();
  auto items = searchItems(call, connection.value(), serviceName, account);
  if (!items.ok()) return items.error();
  for (GList* i = items.value().get(); i; i = i->next) {
    auto* item = static_cast<::SecretItem*>(i->data);
    if (secret_item_get_locked(item)) continue;  // reads as absent
    auto result = call.await([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
      secret_item_load_secret(item, cancellable, done, data);
    });
    GError* error = nullptr;
    if (!secret_item_load_secret_finish(item, result.get(), &error)) return call.fail(error);
    SecretValue* value = secret_item_get_secret(item);
    if (!value) continue;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::optional<std::string> data;
    if (length <= kMaxSecretBytes) data = std::string(bytes, length);
    secret_value_unref(value);
    if (!data)
      return call.fail("the item holds " + std::to_string(length) + " bytes, more than the " +
                       std::to_string(kMaxSecretBytes) + " a token may have");
    return data;
  }
  return std::optional<std::string>();
}

void LibsecretStore::unlockIfLocked(std::function<void()> unlocked) {
  if (!defaultCollectionLocked()) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->whenUnlocked.push_back(std::move(unlocked));
  }
  impl_->watcher.watchFromMainThread();
}

}  // namespace wistmoor
