// The head of one HTTP request as a RequestReader read it: method, raw target,
// every field in the order received, and what the reader made of its framing.
// The text is held in one buffer that keeps its capacity from one request to
// the next. A value type; used by the thread that reads the connection.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace netio {

struct HeaderField {
    std::string_view name;  // as sent
    std::string_view value;
};

class RequestHead {
    struct Span {
        std::uint32_t at = 0;
        std::uint32_t size = 0;
    };
    struct Field {
        Span name, value;
    };

public:
    std::string_view method() const { return view(method_); }  // as sent ("GET", or any other token)
    std::string_view target() const { return view(target_); }  // raw: not percent-decoded
    int version() const { return version_; }                   // 10 for HTTP/1.0, 11 for HTTP/1.1

    // The first field of that name (ASCII case-insensitive), or nothing.
    std::optional<std::string_view> header(std::string_view name) const;

    // Iteration over every field, in the order received.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = HeaderField;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = HeaderField;
        const_iterator() = default;
        HeaderField operator*() const { return {head_->view(it_->name), head_->view(it_->value)}; }
        const_iterator& operator++() {
            ++it_;
            return *this;
        }
        const_iterator operator++(int) {
            auto was = *this;
            ++it_;
            return was;
        }
        bool operator==(const const_iterator& o) const { return it_ == o.it_; }

    private:
        friend class RequestHead;
        const_iterator(const RequestHead* head, std::vector<Field>::const_iterator it) : head_(head), it_(it) {}
        const RequestHead* head_ = nullptr;
        std::vector<Field>::const_iterator it_;
    };
    const_iterator begin() const { return {this, fields_.begin()}; }
    const_iterator end() const { return {this, fields_.end()}; }
    std::size_t size() const { return fields_.size(); }

    // Framing, as the reader settled it once the whole head was in hand.
    // Bytes of body the reader will read: 0 when Content-Length is absent, 0
    // or less, or not an integer (and for a chunked body, whose size is known
    // only as it is read).
    std::uint64_t content_length() const { return content_length_; }
    bool chunked() const { return chunked_; }
    // The request allows another one on this connection, and the reader can
    // find where that one starts (false after a Content-Length that is not an
    // integer).
    bool keep_alive() const { return keep_alive_; }
    // The client waits for "100 Continue" before it sends the body.
    bool expects_continue() const { return expects_continue_; }

    // Building, for the reader (and for tests that make a head by hand).
    void clear();
    void set_request_line(std::string_view method, std::string_view target, int version);
    void add_field(std::string_view name, std::string_view value);
    void set_framing(std::uint64_t content_length, bool chunked, bool keep_alive);

private:
    std::string_view view(Span s) const { return std::string_view(text_).substr(s.at, s.size); }
    Span keep(std::string_view s);

    std::string text_;  // the method, the target, every name and value, back to back
    Span method_, target_;
    std::vector<Field> fields_;
    int version_ = 11;
    std::uint64_t content_length_ = 0;
    bool chunked_ = false;
    bool keep_alive_ = false;
    bool expects_continue_ = false;
};

}  // namespace netio
