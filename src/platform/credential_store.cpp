// What both forms of the credential store share: the probe of the store,
// started in the background when the object is made and waited for by every
// call and by the destructor.
#include "platform/credential_store.h"

#include <future>

namespace platform {

struct CredentialStore::Probe {
    std::shared_future<bool> answer;
};

CredentialStore::CredentialStore(std::string service)
    : service_(std::move(service)), probe_(std::make_unique<Probe>()) {
    probe_->answer = std::async(std::launch::async, [s = service_] { return probe_store(s); }).share();
}

CredentialStore::~CredentialStore() {
    if (probe_->answer.valid()) probe_->answer.wait();
}

bool CredentialStore::available() const {
    return probe_->answer.get();
}

}  // namespace platform
