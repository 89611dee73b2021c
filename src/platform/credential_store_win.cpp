#include "platform/credential_store.h"

#include "platform/wide_text_win.h"

#include <windows.h>

#include <wincred.h>

#include <cstring>

namespace platform {

namespace {

// The most a generic credential holds since Windows Vista (the Windows SDK's
// CRED_MAX_CREDENTIAL_BLOB_SIZE; mingw-w64's header still has the older 512).
constexpr std::size_t max_blob_bytes = 5 * 512;

// A generic credential per account, named "SERVICE:ACCOUNT"; the account is
// also its user name, as the Credential Manager shows it.
std::optional<std::wstring> target_for(const std::string& service, const std::string& account) {
    auto s = to_wide(service);
    auto a = to_wide(account);
    if (!s || !a) return std::nullopt;
    return *s + L":" + *a;
}

// Overwrites a buffer that held a secret before it is released.
void wipe(std::wstring& s) {
    if (!s.empty()) SecureZeroMemory(s.data(), s.size() * sizeof(wchar_t));
    s.clear();
}

}  // namespace

// A look-up of a name no one uses: "not found" is the answer of a working
// store; no logon session (a service account, a sandbox) is none.
bool CredentialStore::probe_store(const std::string& service) {
    auto target = target_for(service, "\x01probe");
    if (!target) return false;
    PCREDENTIALW found = nullptr;
    if (CredReadW(target->c_str(), CRED_TYPE_GENERIC, 0, &found)) {
        CredFree(found);
        return true;
    }
    return GetLastError() == ERROR_NOT_FOUND;
}

bool CredentialStore::save(const std::string& account, const std::string& secret) const {
    if (!available() || account.empty() || secret.empty()) return false;
    auto target = target_for(service_, account);
    auto user = to_wide(account);
    auto blob = to_wide(secret);
    if (!target || !user || !blob) return false;
    const std::size_t bytes = blob->size() * sizeof(wchar_t);
    if (bytes > max_blob_bytes) {
        wipe(*blob);
        return false;
    }
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target->data();
    cred.UserName = user->data();
    cred.CredentialBlobSize = static_cast<DWORD>(bytes);
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(blob->data());
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    const bool ok = CredWriteW(&cred, 0) != FALSE;
    wipe(*blob);
    return ok;
}

std::optional<std::string> CredentialStore::load(const std::string& account) const {
    if (!available() || account.empty()) return std::nullopt;
    auto target = target_for(service_, account);
    if (!target) return std::nullopt;
    PCREDENTIALW found = nullptr;
    if (!CredReadW(target->c_str(), CRED_TYPE_GENERIC, 0, &found)) return std::nullopt;
    std::optional<std::string> secret;
    // Another program may have written the entry: only whole UTF-16 that
    // converts cleanly is taken.
    if (found->CredentialBlobSize > 0 && found->CredentialBlobSize % sizeof(wchar_t) == 0 && found->CredentialBlob) {
        std::wstring wide(found->CredentialBlobSize / sizeof(wchar_t), L'\0');
        std::memcpy(wide.data(), found->CredentialBlob, found->CredentialBlobSize);
        secret = to_utf8(wide);
        wipe(wide);
        if (secret && secret->empty()) secret.reset();
    }
    if (found->CredentialBlob) SecureZeroMemory(found->CredentialBlob, found->CredentialBlobSize);
    CredFree(found);
    return secret;
}

void CredentialStore::erase(const std::string& account) const {
    if (!available() || account.empty()) return;
    auto target = target_for(service_, account);
    if (target) CredDeleteW(target->c_str(), CRED_TYPE_GENERIC, 0);
}

}  // namespace platform
