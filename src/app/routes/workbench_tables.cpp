/*
 * Builds the workbench's option tables as Boost.JSON arrays from literals in the code. A call
 * constructs a new array that the caller owns, so nothing is shared between threads and a caller
 * may change its copy. Array order is the order written here.
 */
#include "app/routes/workbench_tables.h"

#include <boost/json/object.hpp>

namespace app {

boost::json::array ratios() {
    return {"1:1", "4:3", "3:4", "16:9", "9:16", "3:2", "2:3", "21:9"};
}

boost::json::array sizes() {
    // Keeps id and label apart, so a label can be reworded while the id stays: "2K" is the id, "2K
    // 标准" the text shown.
    auto size = [](const char* id, const char* label) { return boost::json::object{{"id", id}, {"label", label}}; };
    return {size("1K", "1K 快速"), size("2K", "2K 标准"), size("3K", "3K 精细"), size("4K", "4K 最大")};
}

boost::json::array presets() {
    // Gives each brace pair a fixed meaning. Passed straight to Boost.JSON, a list of two-string
    // pairs would become one object keyed by label, not a list of items.
    struct Item {
        const char* label;
        const char* text;
    };
    auto group = [](const char* title, std::initializer_list<Item> items) {
        boost::json::array list;
        for (const auto& i : items) list.push_back(boost::json::object{{"label", i.label}, {"text", i.text}});
        // The finished list is moved into the group object, which avoids copying its items.
        return boost::json::object{{"group", title}, {"items", std::move(list)}};
    };
    return {
        group("整体调整",
              {
                  {"保持构图不变", "保持原图构图、主体位置和比例完全不变"},
                  {"只改背景", "只替换背景，主体人物或物体保持完全不变"},
                  {"提升画质", "提升清晰度与细节，去除噪点和压缩痕迹，内容保持不变"},
                  {"扩展画面", "向外自然扩展画面内容，补全被裁切的部分，风格与原图一致"},
              }),
        group("风格重绘",
              {
                  {"电影感", "电影级打光，浅景深，胶片颗粒，冷暖对比色调"},
                  {"日系插画", "日系动漫插画风格，干净线稿，柔和赛璐璐上色"},
                  {"3D 渲染", "3D 渲染风格，柔和全局光照，微缩景观质感，octane render"},
                  {"水彩手绘", "水彩手绘风格，湿画法晕染，纸张纹理，留白"},
                  {"赛博朋克", "赛博朋克风格，霓虹灯光，雨夜反光，青紫色调"},
                  {"极简产品图", "极简产品摄影，纯色背景，柔和棚拍布光，商业级质感"},
              }),
        group("光线色调",
              {
                  {"黄金时刻", "黄金时刻侧逆光，暖金色阳光，柔和长阴影"},
                  {"冷色调", "冷色调，青蓝色阴影，低饱和度"},
                  {"高对比黑白", "高对比度黑白摄影，强烈明暗关系"},
                  {"柔光人像", "柔和均匀的正面补光，皮肤通透自然"},
              }),
        group("画面处理",
              {
                  {"去掉杂物", "移除画面中多余的杂物，自然补全被遮挡的背景"},
                  {"换成白底", "抠出主体，替换为纯白背景，边缘干净自然"},
                  {"留文字空间", "在画面上方留出干净的负空间用于放置文字"},
                  {"换成冬天", "把场景季节改为冬季雪景，其余元素保持不变"},
              }),
    };
}

}  // namespace app
