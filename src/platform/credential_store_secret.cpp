/*
 * Stores secrets through libsecret, where an item is found by its service and account attributes.
 * save, load and erase first wait in available() for the answer of probe_store, which runs once on
 * a background thread, and give up when it is false. The libsecret calls block and share one
 * static schema. Errors are freed, not reported, so a caller sees just false, nullopt or nothing.
 */
#include "platform/credential_store.h"

#include <libsecret/secret.h>

namespace platform {

namespace {

const SecretSchema* schema() {
    // The attribute list ends at the entry with a null name. With DONT_MATCH_NAME the schema's
    // name takes no part in a search, so an item stored under another schema with the same service
    // and account matches too.
    static const SecretSchema s = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &s;
}

// Owns the GError a libsecret call may set. GLib wants the pointer null when its address is
// passed, so each holder serves one call.
struct ErrorHolder {
    GError* e = nullptr;
    ~ErrorHolder() {
        if (e) g_error_free(e);
    }
};

}  // namespace

// A real look-up of attributes no one uses: it fails when there is no session
// bus or no Secret Service on it. A locked store answers without an error but
// cannot take a secret, so it does not count as available either.
bool CredentialStore::probe_store(const std::string& service) {
    ErrorHolder err;
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &err.e, "service", service.c_str(), "account",
                                               "\x01probe", nullptr);
    if (found) secret_password_free(found);
    if (err.e) return false;
    ErrorHolder err2;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err2.e);
    if (!svc) return false;
    bool usable = false;
    // This is the collection save writes to, so its lock decides. If there is none, def is null
    // and usable stays false.
    SecretCollection* def =
        secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
    if (def) {
        usable = !secret_collection_get_locked(def);
        g_object_unref(def);
    }
    g_object_unref(svc);
    return usable;
}

bool CredentialStore::save(const std::string& account, const std::string& secret) const {
    if (!available() || account.empty() || secret.empty()) return false;
    ErrorHolder err;
    // The label is for people browsing the keyring; look-ups go by the attributes.
    const std::string label = service_ + " " + account;
    gboolean ok =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &err.e,
                                   "service", service_.c_str(), "account", account.c_str(), nullptr);
    return ok && !err.e;
}

std::optional<std::string> CredentialStore::load(const std::string& account) const {
    if (!available() || account.empty()) return std::nullopt;
    ErrorHolder err;
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &err.e, "service", service_.c_str(), "account",
                                               account.c_str(), nullptr);
    // Null stands for both no such item and a failed look-up.
    if (!found) return std::nullopt;
    std::string secret(found);
    secret_password_free(found);
    return secret;
}

void CredentialStore::erase(const std::string& account) const {
    if (!available() || account.empty()) return;
    ErrorHolder err;
    secret_password_clear_sync(schema(), nullptr, &err.e, "service", service_.c_str(), "account", account.c_str(),
                               nullptr);
}

}  // namespace platform
