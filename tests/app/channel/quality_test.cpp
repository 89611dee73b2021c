#include "app/channel/quality.h"
#include "product/product.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <limits>

namespace {

namespace json = boost::json;

struct Case {
    const char* product;  // product settings
    const char* q;        // the requested tier, as JSON
    const char* tier;     // normalised
};

TEST(QualityTiers, Normalises) {
    const Case cases[] = {
        {"{}", "null", "low"},  // nothing given: the default tier
        {"{}", "\"\"", "low"},
        {"{}", "\"HIGH\"", "high"},  // case does not matter
        {"{}", "\"Ultra\"", "max"},  // aliases
        {"{}", "\"medium\"", "high"},
        {"{}", "\"standard\"", "low"},
        {"{}", "\"cloud\"", "high"},  // cloud stands for cloud_tier, high by default
        {"{\"cloud_tier\":\"MAX\"}", "\"cloud\"", "max"},
        {"{\"cloud_tier\":\"local\"}", "\"cloud\"", "local"},
        {"{\"cloud_tier\":\"ultra\"}", "\"cloud\"", "high"},  // an alias is not a tier
        {"{}", "\"turbo\"", "low"},                           // unknown: the default
        {"{}", "\" high\"", "low"},                           // white space is not trimmed
        {"{}", "\"local\"", "local"},
        {"{\"default_quality\":\"max\"}", "null", "max"},
        {"{\"default_quality\":\"max\"}", "\"nonsense\"", "max"},
        {"{}", "5", "low"},  // not text at all
    };
    for (const auto& c : cases) {
        auto product = product::settings_of(json::parse(c.product).as_object());
        app::QualityTiers q(product.default_quality, product.cloud_tier);
        EXPECT_EQ(q.norm_quality(json::parse(c.q)), c.tier) << c.product << " " << c.q;
    }
}

TEST(QualityTiers, ModelsAndTheLocalTier) {
    app::QualityTiers q("low", "high");
    EXPECT_EQ(q.model_for_quality("low"), "ovrin-image-2.0-flash");
    EXPECT_EQ(q.model_for_quality("medium"), "ovrin-image-2.1-flash");
    EXPECT_EQ(q.model_for_quality("ultra"), "ovrin-image-2.5-flash");
    EXPECT_EQ(q.model_for_quality("local"), "local");
    EXPECT_TRUE(q.is_local("LOCAL"));
    EXPECT_FALSE(q.is_local("cloud"));
}

}  // namespace

namespace {

// The cloud lane's slots: at least one, at most an int's worth, whatever the
// file holds; 0 and 0e9111 (a zero the JSON reader makes NaN of) are no
// setting, so the default holds.
TEST(ProductSettings, CloudConcurrencyHeldWithinItsBounds) {
    struct Case {
        const char* product;
        int expect;
        const char* why;
    };
    const Case cases[] = {
        {R"({"cloud_concurrency": 3})", 3, "as set"},
        {R"({"cloud_concurrency": 0.5})", 1, "below one"},
        {R"({"cloud_concurrency": 1e20})", std::numeric_limits<int>::max(), "beyond an int"},
        {R"({"cloud_concurrency": 0})", 4, "zero"},
        {R"({"cloud_concurrency": 0e9111})", 4, "zero with a huge exponent"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(product::settings_of(boost::json::parse(c.product).as_object()).cloud_concurrency, c.expect) << c.why;
}

}  // namespace
