// What the end-to-end job tests share: a user signed in at the account
// service's stand-in who talks to a real service over HTTP (uploads,
// generation, polling, cancelling, the lists and the history), and readers
// of what a job leaves behind: its log lines in a comparable form and the
// PNG text chunks of its stored files, read by Python's Pillow and by a walk
// over the chunks. Used from the test's own thread.
#pragma once

#include "core/base64.h"
#include "core/json.h"
#include "sandbox/account_service.h"
#include "sandbox/png_image.h"
#include "support/http_client.h"
#include "support/python_oracle.h"
#include "support/test_service.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace job_http {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing_support::RawResponse;

inline const std::string EMAIL = "user@example.com";

inline bool ended(std::string_view status) {
    return status == "done" || status == "error" || status == "cancelled";
}

// Waits (at most `within`, scaled for this machine) until `what` holds,
// looking every 10 ms.
inline bool eventually(const std::function<bool()>& what, std::chrono::milliseconds within = 15s) {
    const auto until = std::chrono::steady_clock::now() + testing_support::scaled(within);
    while (std::chrono::steady_clock::now() < until) {
        if (what()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return what();
}

// The account service's stand-in with one account, and a service that
// signs in there: every request below carries that session.
class Workbench {
public:
    Workbench() { account_.add_account({EMAIL, "pw", {{"id", 1}, {"name", "User"}}}); }

    sandbox::AccountService& account() { return account_; }

    // Loads the service over `files` and signs in.
    void start(const testing_support::Files& files, app::LoadOptions options = {}) {
        svc_ = std::make_unique<testing_support::TestService>(files, account_.base_url(), std::move(options));
        auto r = post("/api/tvl/login", core::to_json(json::object{{"email", EMAIL}, {"password", "pw"}}));
        ASSERT_EQ(r.status, 200) << r.body;
        std::smatch m;
        std::string cookie = r.header("Set-Cookie").value_or("");
        ASSERT_TRUE(std::regex_search(cookie, m, std::regex("tvl_session=([^;]+)"))) << cookie;
        sid_ = m[1];
    }

    testing_support::TestService& svc() { return *svc_; }
    app::Service& service() { return svc_->service(); }
    const std::filesystem::path& root() const { return svc_->root(); }

    RawResponse post(const std::string& path, const std::string& body) {
        std::vector<std::pair<std::string, std::string>> h{{"Content-Type", "application/json"}};
        if (!sid_.empty()) h.emplace_back("Cookie", "tvl_session=" + sid_);
        return testing_support::http_request(svc_->port(), "POST", path, h, body);
    }
    RawResponse get(const std::string& target) {
        return testing_support::http_request(svc_->port(), "GET", target, {{"Cookie", "tvl_session=" + sid_}});
    }
    json::object get_json(const std::string& target) {
        auto r = get(target);
        EXPECT_EQ(r.status, 200) << target << ": " << r.body;
        auto v = json::parse(r.body);
        return v.is_object() ? v.get_object() : json::object{};
    }

    // Uploads PNGs of `sizes` and answers their file records.
    json::array upload(const std::vector<sandbox::ImageSize>& sizes) {
        json::array images;
        for (std::size_t i = 0; i < sizes.size(); ++i)
            images.emplace_back("data:image/png;base64," +
                                core::base64_encode(sandbox::draw_png("ref " + std::to_string(i), sizes[i])));
        auto r = post("/api/upload", core::to_json(json::object{{"images", images}}));
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body).at("files").as_array();
    }

    // Starts a job; its id, or "" (with a failure) when the route refused.
    std::string generate(const json::object& request) {
        auto r = post("/api/generate", core::to_json(request));
        EXPECT_EQ(r.status, 200) << r.body;
        if (r.status != 200) return "";
        return std::string(json::parse(r.body).at("job_id").as_string());
    }

    json::object job(const std::string& id) { return get_json("/api/job?id=" + id); }
    std::string status(const std::string& id) { return std::string(job(id).at("status").as_string()); }

    // The job view once the job has ended, polled every 10 ms for at most
    // `within` (scaled for this machine); a failure and the last view when
    // it never ends.
    json::object until_ended(const std::string& id, std::chrono::milliseconds within = 20s) {
        json::object v;
        const auto until = std::chrono::steady_clock::now() + testing_support::scaled(within);
        do {
            v = job(id);
            if (ended(v.at("status").as_string())) return v;
            std::this_thread::sleep_for(10ms);
        } while (std::chrono::steady_clock::now() < until);
        ADD_FAILURE() << "job " << id << " never ended: " << core::to_json(v);
        return v;
    }

    json::object cancel(const std::string& id) {
        auto r = post("/api/job/cancel", core::to_json(json::object{{"job_id", id}}));
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body).as_object();
    }

    json::array history() { return get_json("/api/history").at("items").as_array(); }

private:
    sandbox::AccountService account_;
    std::unique_ptr<testing_support::TestService> svc_;
    std::string sid_;
};

// The log as "kind text" lines, with each image's time shown as "*s" after
// checking that it has one decimal.
inline std::vector<std::string> log_lines(const json::object& view) {
    static const std::regex took("用时 [0-9]+\\.[0-9]s$");
    std::vector<std::string> out;
    for (const auto& entry : view.at("log").as_array()) {
        const auto& e = entry.as_object();
        std::string text(e.at("text").as_string());
        if (text.find("生成完成 · 用时 ") != std::string::npos) {
            EXPECT_TRUE(std::regex_search(text, took)) << text;
            text = std::regex_replace(text, took, "用时 *s");
        }
        out.push_back(std::string(e.at("kind").as_string()) + " " + text);
    }
    return out;
}

// Checks the log of a job: `opening` first and in this order, `closing`
// last, the lines of the images in between in any interleaving but each
// image's own lines in their order, and `anywhere` (lines other threads
// write, such as a cancel request's) once each among them; times from
// creation, to one decimal, never going back.
inline void expect_log(const json::object& view, const std::vector<std::string>& opening,
                       const std::map<int, std::vector<std::string>>& per_image,
                       const std::vector<std::string>& closing = {}, const std::vector<std::string>& anywhere = {}) {
    auto lines = log_lines(view);
    std::size_t expected = opening.size() + closing.size() + anywhere.size();
    for (const auto& [k, l] : per_image) expected += l.size();
    ASSERT_EQ(lines.size(), expected) << core::to_json(view.at("log"));
    for (std::size_t i = 0; i < opening.size(); ++i) EXPECT_EQ(lines[i], opening[i]) << "line " << i;
    for (std::size_t i = 0; i < closing.size(); ++i)
        EXPECT_EQ(lines[lines.size() - closing.size() + i], closing[i]) << "closing line " << i;
    std::map<int, std::vector<std::string>> seen;
    std::vector<std::string> others;
    static const std::regex image_line("^[a-z]+ #([0-9]+) ");
    for (std::size_t i = opening.size(); i < lines.size() - closing.size(); ++i) {
        std::smatch m;
        if (std::regex_search(lines[i], m, image_line)) seen[std::stoi(m[1])].push_back(lines[i]);
        else others.push_back(lines[i]);
    }
    EXPECT_EQ(seen, per_image) << core::to_json(view.at("log"));
    EXPECT_EQ(others, anywhere) << core::to_json(view.at("log"));
    double last = 0;
    for (const auto& entry : view.at("log").as_array()) {
        double t = entry.at("t").to_number<double>();
        EXPECT_GE(t, last) << core::to_json(entry);
        EXPECT_DOUBLE_EQ(t, std::round(t * 10) / 10) << core::to_json(entry);
        last = t;
    }
}

// The text chunks of a PNG file, in file order, each as
// [chunk type, keyword, text], read by walking the chunks; and Pillow's view
// of the same file: {"size": [w, h], "text": {...}}.
struct PngText {
    json::array chunks;
    json::object pillow;
};

inline std::vector<PngText> png_texts(const std::vector<std::filesystem::path>& files) {
    static constexpr const char* SCRIPT = R"PY(
import json, struct, zlib
from PIL import Image
for path in cases(sys.argv[1]):
    path = path.decode()
    data = open(path, 'rb').read()
    chunks, at = [], 8
    while at < len(data):
        length, kind = struct.unpack('>I4s', data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        crc = struct.unpack('>I', data[at + 8 + length:at + 12 + length])[0]
        assert crc == zlib.crc32(kind + body), 'bad CRC'
        kind = kind.decode()
        if kind == 'tEXt':
            key, text = body.split(b'\0', 1)
            chunks.append([kind, key.decode('latin-1'), text.decode('latin-1')])
        elif kind == 'iTXt':
            key, rest = body.split(b'\0', 1)
            flag, method, rest = rest[0], rest[1], rest[2:]
            lang, rest = rest.split(b'\0', 1)
            translated, text = rest.split(b'\0', 1)
            assert flag == 0 and lang == b'' and translated == b'', 'compressed or tagged iTXt'
            chunks.append([kind, key.decode('latin-1'), text.decode('utf-8')])
        elif kind == 'zTXt':
            chunks.append([kind, body.split(b'\0', 1)[0].decode('latin-1'), '?'])
        at += 12 + length
    with Image.open(path) as im:
        im.load()
        pillow = {'format': im.format, 'size': list(im.size), 'text': dict(im.text)}
    print(json.dumps({'chunks': chunks, 'pillow': pillow}, ensure_ascii=False))
)PY";
    std::vector<std::string> cases;
    for (const auto& f : files) cases.push_back(f.string());
    std::vector<PngText> out;
    for (const auto& line : testing_support::python_answers(SCRIPT, cases)) {
        auto v = json::parse(line).as_object();
        out.push_back({v.at("chunks").as_array(), v.at("pillow").as_object()});
    }
    EXPECT_EQ(out.size(), files.size());
    return out;
}

// The five tags of a generated image, in order and in the chunk each value
// needs (tEXt for Latin-1, uncompressed iTXt for anything else), then the
// job's settings under Parameters, exactly `parameters`.
inline void expect_tags(const PngText& png, const std::string& software, const std::string& prompt,
                        const std::string& parameters) {
    auto is_latin1 = [](const std::string& s) {
        for (std::size_t i = 0; i < s.size(); ++i) {
            auto c = static_cast<unsigned char>(s[i]);
            if (c < 0x80) continue;
            if ((c == 0xC2 || c == 0xC3) && i + 1 < s.size()) {
                ++i;
                continue;
            }
            return false;
        }
        return true;
    };
    auto kind = [&](const std::string& s) { return is_latin1(s) ? "tEXt" : "iTXt"; };
    ASSERT_EQ(png.chunks.size(), 6u) << core::to_json(png.chunks);
    const std::string comment = "Simulated prediction output. Not real experimental data.";
    const std::pair<std::string, std::string> tags[] = {
        {"Software", software}, {"Comment", comment}, {"Label", ""}, {"Prompt", prompt}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(core::to_json(png.chunks[i]),
                  core::to_json(json::array{kind(tags[i].second), tags[i].first, tags[i].second}));
    }
    EXPECT_EQ(png.chunks[4].as_array()[0], "tEXt");
    EXPECT_EQ(png.chunks[4].as_array()[1], "Created");
    EXPECT_TRUE(std::regex_match(std::string(png.chunks[4].as_array()[2].as_string()),
                                 std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]")))
        << core::to_json(png.chunks[4]);
    EXPECT_EQ(core::to_json(png.chunks[5]), core::to_json(json::array{kind(parameters), "Parameters", parameters}));
    const auto& text = png.pillow.at("text").as_object();
    EXPECT_EQ(text.at("Parameters"), parameters.c_str());
    EXPECT_EQ(png.pillow.at("format"), "PNG");
    EXPECT_EQ(text.at("Software"), software.c_str());
    EXPECT_EQ(text.at("Prompt"), prompt.c_str());
    EXPECT_EQ(text.at("Comment"), comment.c_str());
    EXPECT_EQ(text.at("Label"), "");
}

// A generated image's id: date, time, tag, six hexadecimal digits, ".png".
inline bool generated_id(const std::string& id, const std::string& tag) {
    return std::regex_match(id, std::regex("[0-9]{8}_[0-9]{6}_" + tag + "_[0-9a-f]{6}\\.png"));
}

}  // namespace job_http
