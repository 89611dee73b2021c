// `JobRunner`: the work a job does once it holds its lane slot (`run_job`):
// the references loaded, one payload built, one image thread per image, all
// started together and sharing that payload and one deadline, each image
// stored and tagged as it comes, the log lines the user watches, the end
// decided, and a history line for a job that ends done. It reaches the
// channels only through the routing's `image_call`. A cancel stops every
// image that has not begun: on the cloud an image begins as soon as its
// thread starts, on the local lane once it holds the graphics card; an image
// under way always finishes. Called on job threads, several jobs at once.
#pragma once

#include "app/jobs/job.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace app {

class ChannelRouting;
class History;
class ImageStore;
class ResultDownloader;

struct RunnerSettings {
    bool gateway_mode = true;            // payloads carry `tier` instead of `model`
    std::string product_name;            // the Software tag of every stored image
    std::function<bool()> relay_active;  // the relay runs (for the opening line); none: never
    // Called with a result's file id once it is stored and tagged (its
    // picture is made ahead); must not throw. None: nothing.
    std::function<void(const std::string&)> result_stored;
};

// How a job ends, decided from what its images did.
struct JobEnd {
    JobStatus status;                  // done, error or cancelled
    std::optional<std::string> error;  // null unless some image failed
    std::optional<std::string> line;   // a closing warning line, for a cancelled job
};

// `stored`: how many images were stored; `failures` one slot per image, in
// image order, holding the text of an image that failed.
JobEnd decide_end(bool cancelled, int stored, const std::vector<std::optional<std::string>>& failures);

// The generation payload: model (not in gateway mode), prompt, size,
// extra_body (response_format "url", then the references when there are
// any), ratio (only for sizes like "2K"; "1:1" when empty), tier (gateway
// mode only).
boost::json::object build_payload(const JobParams& params, const boost::json::array& images, bool gateway_mode,
                                  const std::string& tier);

// The job's settings as the Parameters tag of its images holds them, one
// JSON object: tier (the normalised tier), size, ratio, count, and refs, the
// ids of the references stored here (`stored_refs`; addresses elsewhere
// are left out). A size or ratio longer than SETTING_CHARS bytes (no value
// the page offers) is left out.
inline constexpr std::size_t SETTING_CHARS = 32;
std::string parameters_tag(const JobParams& params, const std::string& tier,
                           const std::vector<std::string>& stored_refs);

// The log line of one progress event of image `k`; nothing for events that
// write none (the local engine's "queued").
std::optional<JobLine> event_line(int k, const boost::json::object& event);

class JobRunner {
public:
    JobRunner(ChannelRouting& routing, ImageStore& store, const ResultDownloader& downloads, History& history,
              RunnerSettings settings);

    // Fills the job record; never throws (a failure of the job's own steps
    // ends it "error" with a diagnostic line).
    void run_job(Job& job) const noexcept;

private:
    // Everything but publishing the end: the images, the results, the
    // history line of a job that is done. Throws for a failure of the job's
    // own steps.
    JobEnd run(Job& job) const;

    ChannelRouting& routing_;
    ImageStore& store_;
    const ResultDownloader& downloads_;
    History& history_;
    const RunnerSettings settings_;
};

}  // namespace app
