// The operating system's store of secrets, keyed by a service name and an
// account name: the Secret Service (GNOME Keyring and compatibles) on Linux,
// the Credential Manager on Windows.
// Whether a store can be reached is probed once, in the background, from the
// moment the object is made; every call waits for that answer. No call ever
// fails: a store that is missing or refuses behaves as an empty one. Any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace platform {

class CredentialStore {
public:
    explicit CredentialStore(std::string service);
    ~CredentialStore();
    CredentialStore(const CredentialStore&) = delete;
    CredentialStore& operator=(const CredentialStore&) = delete;

    bool available() const;                                                  // a store answered the probe
    bool save(const std::string& account, const std::string& secret) const;  // true when stored
    std::optional<std::string> load(const std::string& account) const;
    void erase(const std::string& account) const;

private:
    // Whether a store answers for `service`; each form's own look-up.
    static bool probe_store(const std::string& service);

    struct Probe;
    const std::string service_;
    std::unique_ptr<Probe> probe_;
};

}  // namespace platform
