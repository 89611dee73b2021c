#include "netio/request_head.h"

#include "core/text.h"

namespace netio {

std::optional<std::string_view> RequestHead::header(std::string_view name) const {
    for (const Field& f : fields_)
        if (core::iequals(view(f.name), name)) return view(f.value);
    return std::nullopt;
}

void RequestHead::clear() {
    text_.clear();  // keeps its capacity for the next request
    fields_.clear();
    method_ = target_ = {};
    version_ = 11;
    content_length_ = 0;
    chunked_ = keep_alive_ = expects_continue_ = false;
}

RequestHead::Span RequestHead::keep(std::string_view s) {
    // A head is far below 4 GiB: the reader limits its size.
    Span span{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(s.size())};
    text_.append(s);
    return span;
}

void RequestHead::set_request_line(std::string_view method, std::string_view target, int version) {
    method_ = keep(method);
    target_ = keep(target);
    version_ = version;
}

void RequestHead::add_field(std::string_view name, std::string_view value) {
    Field f;
    f.name = keep(name);
    f.value = keep(value);
    fields_.push_back(f);
}

void RequestHead::set_framing(std::uint64_t content_length, bool chunked, bool keep_alive) {
    content_length_ = content_length;
    chunked_ = chunked;
    keep_alive_ = keep_alive;
    // As a client means it: only an HTTP/1.1 client waits for the interim answer.
    auto expect = header("Expect");
    expects_continue_ = version_ >= 11 && expect && core::iequals(core::trim(*expect), "100-continue");
}

}  // namespace netio
