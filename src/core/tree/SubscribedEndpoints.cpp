#include "core/tree/SubscribedEndpoints.h"

#include <algorithm>

namespace tarnix {

void SubscribedEndpoints::add(const std::shared_ptr<Endpoint>& endpoint) {
    // An endpoint at the address of one that went takes its entry over.
    endpoints_[endpoint.get()] = endpoint;
    if (endpoints_.size() < cleanUpAt_) return;
    for (auto it = endpoints_.begin(); it != endpoints_.end();) {
        if (it->second.expired())
            it = endpoints_.erase(it);
        else
            ++it;
    }
    cleanUpAt_ = std::max(kFirstCleanUp, 2 * endpoints_.size());
}

SubscribedEndpoints::Map SubscribedEndpoints::takeAll() {
    Map taken;
    taken.swap(endpoints_);
    cleanUpAt_ = kFirstCleanUp;
    return taken;
}

}  // namespace tarnix
