#pragma once
#include <cstddef>
#include <memory>
#include <unordered_map>

namespace tarnix {

struct Endpoint;

// The endpoints whose subscriber lists name one session, so that the
// session leaves those lists without a look at any other. An endpoint that
// goes drops its list whole without telling the sessions on it (some may be
// gone by then): its entry stays, expired, until the record is next cleaned
// up, once it has grown to twice what the last clean-up left.
class SubscribedEndpoints {
public:
    SubscribedEndpoints() = default;
    SubscribedEndpoints(const SubscribedEndpoints&) = delete;
    SubscribedEndpoints& operator=(const SubscribedEndpoints&) = delete;

    // The entries: (address, endpoint); an endpoint that went no longer locks.
    typedef std::unordered_map<const Endpoint*, std::weak_ptr<Endpoint>> Map;

    void add(const std::shared_ptr<Endpoint>& endpoint);
    void remove(const Endpoint* endpoint) { endpoints_.erase(endpoint); }
    // Every entry, leaving the record empty: a session that leaves walks
    // them while each list it leaves strikes it off here.
    Map takeAll();
    Map::const_iterator begin() const { return endpoints_.begin(); }
    Map::const_iterator end() const { return endpoints_.end(); }

private:
    static constexpr std::size_t kFirstCleanUp = 64;

    Map endpoints_;
    std::size_t cleanUpAt_ = kFirstCleanUp;
};

}  // namespace tarnix
