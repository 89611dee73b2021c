// Error answers of the three services the workbench calls, on any status and
// body: the account service's message, the gateway's answer reading and the
// provider's error text with its two classifiers. The first two bytes are
// the status.
#include "app/channel/provider_client.h"
#include "core/utf8.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/targets.h"
#include "gateway/gateway_answer.h"
#include "tavrel/error_message.h"

namespace fuzz {

int fuzz_answers(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const int status = in.u16() % 1000;
    const std::string body(in.rest());

    (void)tavrel::error_message(status, body);
    (void)tavrel::code_text(status);

    (void)gateway::parse_body(body);
    (void)gateway::retryable_status(status);
    try {
        (void)gateway::read_answer(status, body);
        if (status >= 400) broken("gateway: an error status read as an answer");
    } catch (const gateway::GatewayError&) {
        if (status < 400) broken("gateway: an answer below 400 read as an error");
    }

    std::string msg = app::err_message(body);
    if (msg.size() > 300 * 4) broken("err_message: longer than 300 characters");
    (void)app::is_auth_error(status, msg);
    (void)app::is_busy_error(status, msg);
    return 0;
}

}  // namespace fuzz
