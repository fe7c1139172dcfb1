#include "app/linux/libsecret_store.h"

#include <libsecret/secret.h>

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

}  // namespace

Status LibsecretStore::remove(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                             nullptr);
  if (error) return takeError(error, "remove secret");
  return {};
}

Status LibsecretStore::add(const SecretItem& item) {
  // Stored as bytes with a length, so the data needs no terminator.
  SecretValue* value = secret_value_new(item.data.data(), static_cast<gssize>(item.data.size()), "text/plain");
  GError* error = nullptr;
  secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, item.label.c_str(), value, nullptr, &error,
                                    "service", item.service.c_str(), "account", item.account.c_str(), nullptr);
  secret_value_unref(value);
  if (error) return takeError(error, "store secret");
  return {};
}

Result<std::optional<std::string>> LibsecretStore::find(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                          "account", account.c_str(), nullptr);
  if (error) {
    if (value) secret_value_unref(value);
    return takeError(error, "look up secret");
  }
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::optional<std::string> data(std::string(bytes, length));
  secret_value_unref(value);
  return data;
}

}  // namespace wistmoor
