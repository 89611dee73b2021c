// The server list as config/tavrel.json gives it: the records it takes, and
// the lists that stop start-up with a message naming the member.
#include "servers/server_list.h"

#include "core/config_file.h"
#include "core/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace json = boost::json;
using servers::ServerList;

json::object settings(std::string_view servers_json) {
    return {{"servers", json::parse(servers_json)}};
}

TEST(ServerList, BuiltInUnlessTheSettingsGiveAList) {
    EXPECT_EQ(ServerList().all().size(), 4u);
    EXPECT_EQ(ServerList(settings("null")).all().size(), 4u);  // null: not given
    ServerList none(settings("[]"));
    EXPECT_TRUE(none.all().empty());  // an empty list is a list
}

TEST(ServerList, ARecordWithDefaults) {
    ServerList list(settings(R"([{"id": "a"},
        {"id": "b", "name": "乙", "host": "h", "port": 2222, "user": "u", "key": "k", "ssh": false,
         "release": "/r", "services": ["s1", "s2"], "health": "http://h/health"},
        {"id": "c", "port": 65535, "name": "", "services": null}, {"id": "d", "port": null}])"));
    ASSERT_EQ(list.all().size(), 4u);
    EXPECT_EQ(core::to_json(list.all()[0].to_json()),
              R"({"id":"a","name":"a","host":"","port":22,"user":"","key":"","ssh":true,"services":[]})");
    EXPECT_EQ(core::to_json(list.all()[1].to_json()),
              R"({"id":"b","name":"乙","host":"h","port":2222,"user":"u","key":"k","ssh":false,)"
              R"("release":"/r","services":["s1","s2"],"health":"http://h/health"})");
    EXPECT_EQ(list.all()[2].port, 65535);
    EXPECT_EQ(list.all()[2].name, "c");  // an empty name shows the id
    EXPECT_EQ(list.all()[3].port, 22);   // null: not given
    EXPECT_EQ(list.find("b"), &list.all()[1]);
    EXPECT_EQ(list.find("z"), nullptr);
}

TEST(ServerList, ListsThatCannotBeReadStopStartUp) {
    struct Case {
        const char* servers;   // the `servers` member as JSON
        const char* expected;  // in the message
    };
    const Case cases[] = {
        {R"("frontend,backend")", "servers 必须是列表"},                         // text
        {R"({"id": "backend"})", "servers 必须是列表"},                          // an object, not a list of one
        {"42", "servers 必须是列表"},                                            // a number
        {R"([null])", "servers 的第 1 项必须是对象"},                            // an item that is null
        {R"([{"id": "a"}, 7])", "servers 的第 2 项必须是对象"},                  // an item that is a number
        {R"([["id", "a"]])", "servers 的第 1 项必须是对象"},                     // an item that is a list
        {R"([{"name": "x"}])", "servers 的第 1 项缺少 id"},                      // no id
        {R"([{"id": ""}])", "servers 的第 1 项缺少 id"},                         // an empty id
        {R"([{"id": 7}])", "id 必须是文本"},                                     // an id that is a number
        {R"([{"id": {"x": 1}}])", "id 必须是文本"},                              // an id that is an object
        {R"([{"id": true}])", "id 必须是文本"},                                  // an id that is true
        {R"([{"id": "a", "port": 70000}])", "服务器 a 的 port 不是有效端口"},    // above 65535
        {R"([{"id": "a", "port": -1}])", "服务器 a 的 port 不是有效端口"},       // negative
        {R"([{"id": "a", "port": 0}])", "服务器 a 的 port 不是有效端口"},        // zero
        {R"([{"id": "a", "port": "22x"}])", "服务器 a 的 port 不是有效端口"},    // text
        {R"([{"id": "a", "port": "22"}])", "服务器 a 的 port 不是有效端口"},     // a number as text
        {R"([{"id": "a", "port": 22.5}])", "服务器 a 的 port 不是有效端口"},     // not whole
        {R"([{"id": "a", "port": 1e300}])", "服务器 a 的 port 不是有效端口"},    // far out of range
        {R"([{"id": "a", "port": false}])", "服务器 a 的 port 不是有效端口"},    // false
        {R"([{"id": "a", "host": 1}])", "host 必须是文本"},                      // every text member is text
        {R"([{"id": "a", "user": ["u"]}])", "user 必须是文本"},                  //
        {R"([{"id": "a", "key": {"k": 1}}])", "key 必须是文本"},                 //
        {R"([{"id": "a", "name": 3}])", "name 必须是文本"},                      //
        {R"([{"id": "a", "release": 1}])", "release 必须是文本"},                //
        {R"([{"id": "a", "health": true}])", "health 必须是文本"},               //
        {R"([{"id": "a", "services": "nginx"}])", "services 必须是文本列表"},    // one name, not a list
        {R"([{"id": "a", "services": ["ok", 5]}])", "services 必须是文本列表"},  // an item that is not text
    };
    for (const auto& c : cases) {
        try {
            ServerList list(settings(c.servers));
            ADD_FAILURE() << "taken: " << c.servers;
        } catch (const core::ConfigError& e) {
            const std::string msg = e.what();
            EXPECT_TRUE(msg.starts_with("config/tavrel.json: ")) << msg;
            EXPECT_NE(msg.find(c.expected), std::string::npos) << c.servers << ": " << msg;
            EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.servers << ": not a settings failure: " << e.what();
        }
    }
}

}  // namespace
