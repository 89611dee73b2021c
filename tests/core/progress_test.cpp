#include "core/progress.h"

#include "core/json.h"

#include <gtest/gtest.h>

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
    for (const auto& c : cases) EXPECT_EQ(core::to_json(c.event), c.json);
}

TEST(ProgressEvents, PoolLabels) {
    EXPECT_EQ(core::pool_label(1), "通道 1");
    EXPECT_EQ(core::pool_label(12), "通道 12");
    EXPECT_EQ(core::pool_label(0), "通道 ?");  // a key no longer in the list
}

TEST(ProgressEvents, NoCallbackNoEvent) {
    core::OnEvent none;
    EXPECT_NO_THROW(core::emit(none, core::attempt_event(1, "x")));
    int seen = 0;
    core::emit([&](const core::ProgressEvent&) { ++seen; }, core::attempt_event(1, "x"));
    EXPECT_EQ(seen, 1);
}

}  // namespace
