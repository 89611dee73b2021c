// The multipart/form-data reader on bodies written byte for byte: what a
// browser or curl sends, the forms a header may take, and bodies that are
// not what their header says.
#include "sandbox/multipart_form.h"

#include <gtest/gtest.h>

namespace sandbox {
namespace {

// Binary bytes that look like the framing: CR, LF, dashes and NUL.
const std::string BINARY = std::string("\x89PNG\r\n\x1a\n\0\r\n--\r\n--b\r\n", 18);

std::string body_of(std::string_view boundary) {
    std::string b(boundary);
    return "preamble is ignored\r\n"
           "--" +
           b +
           "\r\n"
           "Content-Disposition: form-data; name=\"image\"; filename=\"tavrel_0123456789.png\"\r\n"
           "Content-Type: image/png\r\n"
           "\r\n" +
           BINARY +
           "\r\n"
           "--" +
           b +
           "\r\n"
           "Content-Disposition: form-data; name=\"type\"\r\n"
           "\r\n"
           "input\r\n"
           "--" +
           b +
           "\r\n"
           "Content-Disposition: form-data; name=\"overwrite\"\r\n"
           "\r\n"
           "true\r\n"
           "--" +
           b + "--\r\n";
}

TEST(MultipartForm, ReadsFilePartAndFields) {
    struct Case {
        std::string content_type;
        std::string boundary;
    } cases[] = {
        {"multipart/form-data; boundary=------------------------abc123", "------------------------abc123"},  // curl's
        {"multipart/form-data; boundary=\"a b:c\"", "a b:c"},  // a quoted boundary with a space
        {"Multipart/Form-Data;boundary=X", "X"},               // case and spacing of the header
    };
    for (const auto& c : cases) {
        auto parts = parse_form_data(c.content_type, body_of(c.boundary));
        ASSERT_TRUE(parts) << c.content_type;
        ASSERT_EQ(parts->size(), 3u) << c.content_type;
        const FormPart* image = form_field(*parts, "image");
        ASSERT_TRUE(image);
        EXPECT_EQ(image->filename, "tavrel_0123456789.png");
        EXPECT_EQ(image->content_type, "image/png");
        EXPECT_EQ(image->data, BINARY);
        ASSERT_TRUE(form_field(*parts, "type"));
        EXPECT_EQ(form_field(*parts, "type")->data, "input");
        EXPECT_FALSE(form_field(*parts, "type")->filename);
        EXPECT_EQ(form_field(*parts, "type")->content_type, "");  // none was sent
        EXPECT_EQ(form_field(*parts, "overwrite")->data, "true");
        EXPECT_FALSE(form_field(*parts, "subfolder"));
    }
}

TEST(MultipartForm, RefusesWhatIsNoForm) {
    struct Case {
        std::string content_type;
        std::string body;
        const char* why;
    } cases[] = {
        {"application/json", "{}", "not multipart"},
        {"multipart/mixed; boundary=X", body_of("X"), "another multipart type"},
        {"multipart/form-data", body_of("X"), "no boundary"},
        {"multipart/form-data; boundary=", body_of("X"), "an empty boundary"},
        {"multipart/form-data; boundary=Y", body_of("X"), "a boundary the body never uses"},
        {"multipart/form-data; boundary=X\r\nContent-Type: text/plain", body_of("X"), "a header with a line break"},
        {"", "", "no header at all"},
    };
    for (const auto& c : cases) EXPECT_FALSE(parse_form_data(c.content_type, c.body)) << c.why;
}

TEST(MultipartForm, PartsWithoutANameAreLeftOut) {
    std::string body =
        "--X\r\nContent-Disposition: attachment; filename=\"a.png\"\r\n\r\nA\r\n"
        "--X\r\nContent-Type: text/plain\r\n\r\nB\r\n"
        "--X\r\nContent-Disposition: form-data; name=\"kept\"\r\n\r\nC\r\n"
        "--X--\r\n";
    auto parts = parse_form_data("multipart/form-data; boundary=X", body);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 1u);
    EXPECT_EQ(parts->at(0).name, "kept");
    EXPECT_EQ(parts->at(0).data, "C");
}

TEST(MultipartForm, ACutBodyKeepsWhatArrived) {
    // The peer stopped mid-file: no closing boundary. What came is the part's
    // content; the caller sees the bytes that really arrived, no more.
    std::string body = "--X\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.png\"\r\n\r\nABC";
    auto parts = parse_form_data("multipart/form-data; boundary=X", body);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 1u);
    EXPECT_EQ(parts->at(0).data.substr(0, 3), "ABC");
    EXPECT_LE(parts->at(0).data.size(), 5u);
}

}  // namespace
}  // namespace sandbox
