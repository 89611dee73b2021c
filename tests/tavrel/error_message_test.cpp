/*
 * Pins down three pieces of account client behaviour: the user-facing text built from a failed
 * reply, the normalised platform and architecture names, and the choice of service base address.
 * The first two are table-driven, with a loop feeding each row to a plain function and comparing
 * the result exactly. The last one changes a process-wide environment variable, so its steps
 * depend on their order.
 */
#include "tavrel/error_message.h"
#include "tavrel/account_client.h"

#include <gtest/gtest.h>

namespace {

// The message is a std::string because the 403 row's text is assembled at run time; why is printed
// only when the row fails.
struct Case {
    int status;
    const char* body;
    std::string message;
    const char* why;
};

TEST(ErrorMessage, TheRulesInOrder) {
    const std::string verify = "邮箱未验证，请先到 " + tavrel::account_host() + " 完成验证";
    // Statuses with a fixed text ignore the body, others try detail, and "HTTP <status>" is the
    // last resort. For a 422 list, the leading "body" is dropped and the rest joined with dots, so
    // ["body","items",0,"name"] gives items.0.name; an empty place becomes "?".
    const Case cases[] = {
        {401, R"({"detail":"bad"})", "邮箱或密码错误", "a fixed text wins over the service's words"},
        {403, R"({"detail":"not verified"})", verify, "403 names the account website"},
        {423, "", "账户已被锁定，请联系管理员", "423"},
        {429, "<html>slow down</html>", "请求过于频繁，稍后再试", "429 with a body that is not JSON"},
        {500, R"({"detail":"bad"})", "bad", "a detail text"},
        {500, R"({"detail":{"code":"E1"}})", "E1", "a detail object's code"},
        {500, R"({"detail":{"message":"","code":"E2"}})", "E2", "an empty message falls to the code"},
        {500, R"({"detail":{"message":"磁盘已满","code":"E3"}})", "磁盘已满", "the message before the code"},
        {500, "", "账户服务 HTTP 500", "an empty body"},
        {502, "not json", "账户服务 HTTP 502", "a body that is not JSON"},
        {500, R"(["a list"])", "账户服务 HTTP 500", "a body that is not an object"},
        {500, R"({"detail":""})", "账户服务 HTTP 500", "an empty detail"},
        {500, R"({"detail":42})", "账户服务 HTTP 500", "a detail of another kind"},
        {422, R"({"detail":[{"loc":["body","email"],"msg":"field required"}]})",
         "请求参数校验失败：email（field required）", "a validation list"},
        {422, R"({"detail":[{"loc":[],"type":"missing"}]})", "请求参数校验失败：?（missing）", "no place, only a type"},
        {422, R"({"detail":[{"loc":["body","items",0,"name"],"msg":"too long"},"junk",{"msg":"x"}]})",
         "请求参数校验失败：items.0.name（too long）；?（x）",
         "numbers in the place, elements that are not objects skipped"},
        {422, R"({"detail":[{"loc":["body"]}]})", "请求参数校验失败：?（）", "neither msg nor type"},
        {422, R"({"detail":"bad"})", "请求缺少字段或格式错误", "a 422 whose detail is text"},
        {422, R"({"detail":["junk"]})", "请求缺少字段或格式错误", "a list with no usable item"},
        {404, "{\"detail\":\"nope \xff\"}", "nope \xEF\xBF\xBD", "bytes that are not UTF-8 are replaced"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    for (const auto& c : cases) EXPECT_EQ(tavrel::error_message(c.status, c.body), c.message) << c.why;
}

TEST(Normalise, PlatformAndArchitecture) {
    struct Pair {
        const char* in;
        const char* out;
    };
    // A name without a special mapping is still lowercased, as FreeBSD shows, and an empty one
    // becomes "desktop".
    const Pair platforms[] = {
        {"Windows", "win32"}, {"Darwin", "darwin"}, {"Linux", "linux"}, {"FreeBSD", "freebsd"}, {"", "desktop"}};
    for (const auto& p : platforms) EXPECT_EQ(tavrel::norm_platform(p.in), p.out) << p.in;
    const Pair arches[] = {{"AMD64", "x86_64"},  {"x86_64", "x86_64"}, {"x64", "x86_64"}, {"ARM64", "arm64"},
                           {"aarch64", "arm64"}, {"i686", "i686"},     {"", "unknown"}};
    for (const auto& p : arches) EXPECT_EQ(tavrel::norm_arch(p.in), p.out) << p.in;
}

TEST(AccountBase, FromTheEnvironmentWithoutTrailingSlashes) {
    // Two trailing slashes, so stripping just one would fail.
    setenv("ACCOUNT_API_BASE", "http://127.0.0.1:9/api//", 1);
    EXPECT_EQ(tavrel::account_base_from_env(), "http://127.0.0.1:9/api");
    // Set but empty must act like unset.
    setenv("ACCOUNT_API_BASE", "", 1);
    EXPECT_EQ(tavrel::account_base_from_env(), tavrel::default_account_base());
    unsetenv("ACCOUNT_API_BASE");
    EXPECT_EQ(tavrel::account_base_from_env(), "https://" + tavrel::account_host() + "/api");
    EXPECT_TRUE(tavrel::account_host().ends_with(".example"));
}

}  // namespace
