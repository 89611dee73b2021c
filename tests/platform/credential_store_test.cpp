// The credential store against a real Secret Service (GNOME Keyring on its
// own session bus), checked with an independent client, and without one.
// Run by tests/CMakeLists.txt under support/secret_service.sh in each mode.
#include "platform/credential_store.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

namespace {

const std::string SERVICE = "ovrin-image-studio/tavrel";

// Runs a command and returns what it printed; the exit status in `status`.
std::string run(const std::string& command, int* status = nullptr) {
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(command.c_str(), "r"), pclose);
    std::string out;
    std::array<char, 256> buf;
    while (p && fgets(buf.data(), buf.size(), p.get())) out += buf.data();
    int rc = pclose(p.release());
    if (status) *status = WEXITSTATUS(rc);
    return out;
}

std::string lookup(const std::string& account) {
    return run("secret-tool lookup service '" + SERVICE + "' account '" + account + "' 2>/dev/null");
}

TEST(Keyring, StoresWhereOtherClientsFindIt) {
    platform::CredentialStore store(SERVICE);
    ASSERT_TRUE(store.available());
    EXPECT_TRUE(store.save("user@example.com", "token-one"));
    EXPECT_EQ(lookup("user@example.com"), "token-one");
    EXPECT_EQ(store.load("user@example.com"), "token-one");
    // One entry per account: a second save replaces the first.
    EXPECT_TRUE(store.save("user@example.com", "token-two"));
    EXPECT_EQ(lookup("user@example.com"), "token-two");
    EXPECT_EQ(
        run("secret-tool search --all service '" + SERVICE + "' account user@example.com 2>&1 | grep -c '^secret'"),
        "1\n");
    store.erase("user@example.com");
    EXPECT_EQ(lookup("user@example.com"), "");
    EXPECT_EQ(store.load("user@example.com"), std::nullopt);
    store.erase("user@example.com");  // erasing what is gone is fine
}

TEST(Keyring, ReadsWhatAnotherClientStored) {
    platform::CredentialStore store(SERVICE);
    int status = 1;
    run("printf 'from-secret-tool' | secret-tool store --label=t service '" + SERVICE + "' account 'zoë@example.com'",
        &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(store.load("zoë@example.com"), "from-secret-tool");
}

TEST(Keyring, AccountsAndServicesAreKeptApart) {
    platform::CredentialStore ours(SERVICE), other("some-other-program");
    EXPECT_TRUE(ours.save("a@example.com", "A"));
    EXPECT_TRUE(ours.save("b@example.com", "B"));
    EXPECT_TRUE(other.save("a@example.com", "OTHER"));
    EXPECT_EQ(ours.load("a@example.com"), "A");
    EXPECT_EQ(ours.load("b@example.com"), "B");
    ours.erase("a@example.com");
    EXPECT_EQ(other.load("a@example.com"), "OTHER");
    EXPECT_EQ(ours.load("b@example.com"), "B");
}

TEST(Keyring, EmptyAccountOrSecretStoresNothing) {
    platform::CredentialStore store(SERVICE);
    EXPECT_FALSE(store.save("", "token"));
    EXPECT_FALSE(store.save("c@example.com", ""));
    EXPECT_EQ(store.load("c@example.com"), std::nullopt);
    EXPECT_EQ(store.load(""), std::nullopt);
}

TEST(NoSecretService, BehavesAsAnEmptyStoreThatKeepsNothing) {
    platform::CredentialStore store(SERVICE);
    EXPECT_FALSE(store.available());
    EXPECT_FALSE(store.save("user@example.com", "token"));
    EXPECT_EQ(store.load("user@example.com"), std::nullopt);
    store.erase("user@example.com");
}

}  // namespace
