// Reading a multipart/form-data body, as a browser or curl sends an upload:
// the boundary from the request's Content-Type, then each part's headers,
// field name, file name, content type and bytes. GMime does the parsing; its
// objects stay inside this pair. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

struct FormPart {
    std::string name;                     // the field name of its Content-Disposition
    std::optional<std::string> filename;  // present for a file part
    std::string content_type;             // as sent; empty when the part had no Content-Type
    std::string data;                     // the part's bytes, exactly as they arrived
};

// The parts of `body`, in order, given the request's Content-Type header.
// Nothing when that header is not multipart/form-data with a boundary, or
// when the body is not a multipart body with that boundary. Parts without a
// form-data name are left out.
std::optional<std::vector<FormPart>> parse_form_data(std::string_view content_type, std::string_view body);

// The first part named `name`, or null.
const FormPart* form_field(const std::vector<FormPart>& parts, std::string_view name);

}  // namespace sandbox
