// Without any credential store: log-in with "remember" still works, and the
// next start restores nothing (run under support/secret_service.sh no-bus).
#include "core/json.h"
#include "sandbox/account_service.h"
#include "support/http_client.h"
#include "support/test_service.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace {

namespace json = boost::json;

// The address and the token are kept apart: after the restart last_email is still reported, while
// the login that needs a credential store is gone.
TEST(NoKeyring, RememberedLoginWorksButIsNotRestored) {
    sandbox::AccountService account;
    account.add_account({"user@example.com", "pw", {}});
    testing_support::TestService svc({}, account.base_url());
    // Guards the set-up: with a keyring in reach the restart would restore the login, and the
    // checks below would fail for the wrong reason.
    EXPECT_FALSE(svc.service().account.has_keyring());
    auto r = testing_support::http_request(svc.port(), "POST", "/api/tvl/login", {},
                                           R"({"email":"user@example.com","password":"pw","remember":true})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.header("Set-Cookie"));

    svc.restart();
    auto s = testing_support::http_request(svc.port(), "GET", "/api/tvl/session");
    // Compared as text, so the order of members counts too.
    EXPECT_EQ(s.body, R"({"authenticated":false,"last_email":"user@example.com","expired":false,"keyring":false})");
    EXPECT_FALSE(s.header("Set-Cookie"));
}

}  // namespace
