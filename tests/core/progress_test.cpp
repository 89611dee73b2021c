/*
 * Checks the progress events as the JSON text they become, the rounding of their durations, the
 * labels of numbered keys, and emitting with and without a callback. Rounding is compared with
 * Python's own round over thousands of values, sent as raw bytes so that no decimal conversion
 * blurs the result.
 */
#include "core/progress.h"

#include "core/json.h"
#include "support/python_oracle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

TEST(ProgressEvents, MembersInOrderTypeFirst) {
    struct Case {
        core::ProgressEvent event;
        const char* json;
    };
    const Case cases[] = {
        {core::attempt_event(1, "通道 2"), R"({"type":"attempt","n":1,"key":"通道 2"})"},
        {core::busy_event("队列已满，换用下一把密钥", "通道 1", 3),
         R"({"type":"busy","n":3,"msg":"队列已满，换用下一把密钥","key":"通道 1"})"},
        // the gateway's busy events carry no attempt number
        {core::busy_event("稍后重试", core::GATEWAY_LABEL), R"({"type":"busy","msg":"稍后重试","key":"Tavrel"})"},
        {core::error_event(2, "通道 1", "HTTP 500：boom", 1.26),
         R"({"type":"error","n":2,"key":"通道 1","msg":"HTTP 500：boom","elapsed":1.3})"},
        {core::success_event(1, core::LOCAL_LABEL, 12.04), R"({"type":"success","n":1,"key":"本机","elapsed":12.0})"},
        {core::queued_event(), R"({"type":"queued","msg":"等待本机显卡"})"},
    };
    // Comparing text and not objects makes member order count. Durations appear already rounded:
    // 1.26 as 1.3 and 12.04 as 12.0.
    for (const auto& c : cases) EXPECT_EQ(core::to_json(c.event), c.json);
}

TEST(ProgressEvents, DurationsRoundAsPythonsRound) {
    // Each value's exact binary value is rounded: 0.35 and 0.15 lie just
    // below, 0.45 just above; 0.25 and 0.75 are exact ties, which go to even.
    std::vector<double> values = {
        0.35, 0.25, 0.45, 0.15, 0.05, 0.75, 1.25, 2.675, 12.04, 1.26, 0.0, -0.04, -0.05, 1e300, 4503599627370497.0,
        0.95, 99.95};
    for (int k = 0; k <= 20000; ++k) values.push_back(k / 100.0);  // every duration to the hundredth up to 200 s
    // The fixed seed gives the same values on every run, so a failure can be repeated.
    std::mt19937_64 rng(3);
    for (int i = 0; i < 2000; ++i)
        values.push_back(std::uniform_real_distribution<double>(0, 600)(rng));  // measured durations
    // Runs parallel to values: index i is the same number in both lists and in Python's answers.
    // The script unpacks little-endian doubles, so copying the memory as it is fits only a
    // little-endian host.
    std::vector<std::string> cases;
    for (double d : values) {
        std::string b(sizeof d, '\0');
        std::memcpy(b.data(), &d, sizeof d);
        cases.push_back(b);
    }
    auto python = testing_support::python_answers(R"(
import struct
for case in cases(sys.argv[1]):
    print(struct.pack('<d', round(struct.unpack('<d', case)[0], 1)).hex())
)",
                                                  cases);
    ASSERT_EQ(python.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        double r = core::round1(values[i]);
        std::string b(sizeof r, '\0');
        std::memcpy(b.data(), &r, sizeof r);
        // Comparing bytes also tells -0.0 from 0.0, which compare equal as doubles; -0.04 must
        // round to the negative zero, as in Python.
        EXPECT_EQ(testing_support::hex(b), python[i]) << "round1(" << values[i] << ") gave " << r;
    }
    EXPECT_EQ(core::round1(0.35), 0.3);
    EXPECT_EQ(core::round1(0.25), 0.2);
    EXPECT_EQ(core::round1(0.45), 0.5);
}

TEST(ProgressEvents, PoolLabels) {
    EXPECT_EQ(core::pool_label(1), "通道 1");
    EXPECT_EQ(core::pool_label(12), "通道 12");
    EXPECT_EQ(core::pool_label(0), "通道 ?");  // a key no longer in the list
}

TEST(ProgressEvents, NoCallbackNoEvent) {
    // Holds no function, so emit has to notice that and drop the event.
    core::OnEvent none;
    EXPECT_NO_THROW(core::emit(none, core::attempt_event(1, "x")));
    int seen = 0;
    core::emit([&](const core::ProgressEvent&) { ++seen; }, core::attempt_event(1, "x"));
    EXPECT_EQ(seen, 1);
}

}  // namespace
