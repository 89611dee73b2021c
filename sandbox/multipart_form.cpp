#include "sandbox/multipart_form.h"

#include "core/text.h"

#include <gmime/gmime.h>

#include <memory>
#include <mutex>

namespace sandbox {

namespace {

// GMime keeps process-wide tables (charsets, parser options) that must be set
// up once before any of its objects is made.
void gmime_once() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, Unref>;

// The part's raw bytes: its content with any transfer encoding it declares undone.
std::string part_bytes(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);  // owned by the part
    if (!content) return {};
    GObjectPtr<GMimeStream> out(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, out.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));  // owned by the stream
    if (!bytes || bytes->len == 0) return {};
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

}  // namespace

std::optional<std::vector<FormPart>> parse_form_data(std::string_view content_type, std::string_view body) {
    // The header goes in front of the body as a MIME entity's own header, so
    // a line break in it would be a header of our making.
    if (content_type.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    gmime_once();
    std::string header(core::trim(content_type));
    {
        GObjectPtr<GMimeContentType> ct(g_mime_content_type_parse(nullptr, header.c_str()));
        if (!ct || !g_mime_content_type_is_type(ct.get(), "multipart", "form-data")) return std::nullopt;
        const char* boundary = g_mime_content_type_get_parameter(ct.get(), "boundary");
        if (!boundary || !*boundary) return std::nullopt;
    }

    std::string entity = "Content-Type: " + header + "\r\n\r\n";
    entity.append(body);
    GObjectPtr<GMimeStream> stream(
        g_mime_stream_mem_new_with_buffer(entity.data(), entity.size()));  // copies the bytes
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GObjectPtr<GMimeObject> root(g_mime_parser_construct_part(parser.get(), nullptr));
    if (!root || !GMIME_IS_MULTIPART(root.get())) return std::nullopt;
    GMimeMultipart* multipart = GMIME_MULTIPART(root.get());
    // A body that never carried the boundary is one preamble and no parts.
    const int count = g_mime_multipart_get_count(multipart);
    if (count <= 0) return std::nullopt;

    std::vector<FormPart> parts;
    for (int i = 0; i < count; ++i) {
        GMimeObject* obj = g_mime_multipart_get_part(multipart, i);  // owned by the multipart
        if (!GMIME_IS_PART(obj)) continue;                           // a nested multipart is no form field
        const char* name = g_mime_object_get_content_disposition_parameter(obj, "name");
        if (!name) continue;
        FormPart p;
        p.name = name;
        if (const char* filename = g_mime_part_get_filename(GMIME_PART(obj))) p.filename = filename;
        if (const char* type = g_mime_object_get_header(obj, "Content-Type"))
            p.content_type = std::string(core::trim(type));
        p.data = part_bytes(GMIME_PART(obj));
        parts.push_back(std::move(p));
    }
    return parts;
}

const FormPart* form_field(const std::vector<FormPart>& parts, std::string_view name) {
    for (const auto& p : parts)
        if (p.name == name) return &p;
    return nullptr;
}

}  // namespace sandbox
