// The history file with any contents, read back for the history list. The
// first byte is the number of lines asked for.
#include "app/errors/user_error.h"
#include "app/store/history.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/targets.h"
#include "fuzz/targets/scratch_file.h"

namespace fuzz {

int fuzz_history_file(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const int limit = in.byte() % 80;  // 0 asks for one line
    app::History history(scratch_file("history.jsonl", in.rest()));
    try {
        boost::json::array lines = history.read_history(limit);
        if (lines.size() > static_cast<std::size_t>(std::max(1, limit))) broken("read_history: more lines than asked");
    } catch (const app::UserError&) {}
    return 0;
}

}  // namespace fuzz
